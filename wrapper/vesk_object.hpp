// VeskObject: the Python objects that carry host values into Python. One
// Python type per module-reachable host class (named "vesk~" and the class's
// qualified name), and five shared types for the other classes.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

struct vesk_object {
  PyObject_HEAD
  Any* payload;  // owned; null only in objects not made by wrap_host_value
  vectorcallfunc vectorcall;  // read by the interpreter when the type has the call slot
};

// A new wrapper around the host value, or null with MemoryError set. Takes
// the interpreter lock itself.
PyObject* wrap_host_value(const Any& value);
// A new wrapper of a proxy of another interpreter's object, whose slots run
// in that interpreter (wrapper/foreign_objects.hpp). Needs the lock.
PyObject* wrap_foreign_value(const Any& proxy, bool callable, bool iterator);
// The wrapper type for instances of the class (borrowed; types are never
// freed), or null with an exception set when it cannot be made. Needs the
// interpreter lock.
PyTypeObject* type_for_class(const Class_Generic& cls);
// True for wrapper objects: their type, or its base, carries the wrapper
// type name (compared by address).
bool is_vesk_object(PyObject* object) noexcept;
// The wrapped value, or null when the object is no wrapper or holds none.
const Any* vesk_object_payload(PyObject* object) noexcept;
// As vesk_object_payload, raising TypeError when there is no value.
const Any* vesk_object_payload_or_raise(PyObject* object) noexcept;

// True for host values that can hold Python objects through proxies: their
// wrappers are tracked by the cycle collector.
bool may_hold_python_objects(const Any& value) noexcept;

// Makes the five shared wrapper types; run once at interpreter start-up.
void prepare_wrapper_types();

}  // namespace vesk::python
