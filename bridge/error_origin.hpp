// A Python exception kept with the host Error made from it: host code reads
// its type and traceback, and raising the Error into Python again raises
// the very same exception object.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

// Keeps `exception` (an exception instance) as the origin of `error`.
// Needs the interpreter lock.
void attach_python_origin(const Error& error, PyObject* exception);

// The Python exception `error` was made from (borrowed), or null.
PyObject* python_origin_of(const Error& error);

// KeyboardInterrupt, SystemExit or GeneratorExit, when `error` was made from
// one raised in another interpreter than the caller's; else null.
PyObject* foreign_interrupt_type_of(const Error& error);

}  // namespace vesk::python
