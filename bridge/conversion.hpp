// Conversion of values and errors between Python and the host.
#pragma once

#include <Python.h>

#include <optional>

#include "bridge/py_ref.hpp"
#include "entry/host_api.hpp"

namespace vesk::python {

// Any Python object (borrowed, possibly null) as a host value. Never fails:
// failures come back as Error values. Takes the interpreter lock itself.
Any from_python(PyObject* object);

// As from_python, for a value the host is to keep or receive: a value that
// cannot become a host value (an int beyond 64 bits, a complex) raises its
// conversion error and gives nothing. Errors that are values (exceptions,
// wrapped host errors) pass. Needs the interpreter lock.
std::optional<Any> from_python_value(PyObject* object);

// A Python str (exactly) as the host String from_python gives for it.
String text_from_python(PyObject* text);

// A host value as a new Python reference, or null with a Python exception
// set. Takes the interpreter lock itself.
PyObject* to_python(const Any& value);

// As to_python, for callers that hold the interpreter lock already and
// check the exception state where they return (slots, evaluations).
PyObject* to_python_held(const Any& value);

// The pending Python exception as a host Error, clearing it; None when no
// exception is pending or it does not convert to an Error.
Any fetch_python_error();

// As fetch_python_error, but an Error whatever happens: `fallback` when
// nothing explains the failure.
Error fetch_python_error_or(const String& fallback);

// The host error class for a Python exception type.
Class_Generic error_class_from_python(PyObject* type);

// The host class that stands for the Python type behind a Python-type
// class in signatures; None for anything else.
Any fromNativeClass(const Class_Generic& cls);

// Raises the host Error as a Python exception; always returns null.
PyObject* raise_host_error(const Error& error);

// The exception type for a member that is not there: a RuntimeError that is
// an AttributeError too. Null when it cannot be made.
PyObject* member_not_found_type();

// Raises the Error, the report of a missing member, as that type; always
// returns null.
PyObject* raise_member_not_found(const Error& error);

}  // namespace vesk::python
