// FunctionPython: any Python callable as a host invokable.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic function_python_class();

// A new FunctionPython holding the callable, or the Error "The source
// object isn't a function.". Needs the interpreter lock.
Any function_python_from(PyObject* callable);

}  // namespace vesk::python
