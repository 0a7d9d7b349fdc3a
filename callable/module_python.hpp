// ModulePython: an imported Python module as a host module.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic module_python_class();

// The host module for an imported Python module (borrowed): an instance of
// a class made for it alone whose class properties are the module's public
// classes and functions; it keeps the module alive. An Error when the host
// refuses the definition. Takes the interpreter lock itself.
Any module_python_create(const String& name, PyObject* module);

}  // namespace vesk::python
