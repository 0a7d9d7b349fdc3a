// Python's mapping methods on wrapped host maps.
#pragma once

#include <Python.h>

#include <string_view>

#include "vesk/vesk.hpp"

namespace vesk::python {

// keys(), values() or items() bound to the wrapper when the value is a host
// map and the name is one of them (`answered` then true); a new reference,
// or null with the exception set.
PyObject* mapping_method(PyObject* self, const Any& value, std::string_view name, bool& answered);

// Registers the wrapper type with collections.abc.Mapping. Needs the
// interpreter lock.
void register_as_mapping(PyTypeObject* type);

}  // namespace vesk::python
