// PythonProxy: the host class whose instances hold one Python object each.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic python_proxy_class();

// An instance of PythonProxy or of one of its subclasses.
bool is_python_proxy(const Any& value);
// The proxy's Python object (borrowed; valid while the proxy lives), or
// null. Needs no interpreter lock.
PyObject* proxy_pyobject(const Any& proxy);
// Stores the object in a fresh proxy with a new strong reference, which the
// proxy's finaliser releases. Needs the interpreter lock.
void proxy_attach(const Any& proxy, PyObject* object);

}  // namespace vesk::python
