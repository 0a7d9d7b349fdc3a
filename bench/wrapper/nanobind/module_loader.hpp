// Makes a nanobind module in the running interpreter, kept free of
// nanobind's headers so that each binding file includes only its own.
#pragma once

#include <Python.h>

namespace vesk::python::bench {

// Builds the module from the definition its PyInit function returns and a
// spec, as an import would (multi-phase initialisation). A new reference, or
// null with a Python exception set. Needs the interpreter lock.
PyObject* load_nanobind_module(PyObject* (*init)(), const char* name);

}  // namespace vesk::python::bench
