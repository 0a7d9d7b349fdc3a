// Python objects that reach the host as host objects: proxies, functions
// and classes.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

enum class proxy_kind { plain, iterable, mapping, sequence, set };

// A new proxy of the kind holding one reference to the object.
Any python_object_to_proxy(PyObject* object, proxy_kind kind);
// A host invokable for a Python callable.
Any python_callable_to_host(PyObject* callable);
// The host class for a Python type.
Any python_type_to_host(PyObject* type);

// The Python type a Python-type class stands for (borrowed), or null.
PyObject* python_type_of_class(const Class_Generic& cls);
bool is_python_type_class(const Class_Generic& cls);

}  // namespace vesk::python
