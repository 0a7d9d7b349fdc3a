// A Python exception kept with the host Error made from it: host code reads
// its type and traceback, and raising the Error into Python again raises
// the very same exception object.
#pragma once

#include <Python.h>

#include <memory>

#include "bridge/foreign_exception.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

// Keeps `exception` (an exception instance) as the origin of `error`.
// Needs the interpreter lock.
void attach_python_origin(const Error& error, PyObject* exception);

// The Python exception `error` was made from (borrowed), or null.
PyObject* python_origin_of(const Error& error);

// The description of the Python exception `error` was made from, when that
// belongs to another interpreter than the caller's; null for other errors
// and once that interpreter is closed. May enter the exception's
// interpreter, letting the caller's lock go meanwhile.
std::shared_ptr<const foreign_exception> foreign_description_of(const Error& error);

}  // namespace vesk::python
