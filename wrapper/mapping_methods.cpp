// Python's mapping methods keys(), values() and items() on wrapped host
// maps, which dict(), ** unpacking and the Mapping ABC rely on. Host code
// keeps the map's own keys and values properties.
#include "wrapper/mapping_methods.hpp"

#include "bridge/conversion.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// The keys as a Python list, read through the host's keys.
PyObject* keys_list(const I_Map_Generic& map) {
  py_ref wrapped = py_ref::steal(to_python(force(map.keys())));
  if (!wrapped) return nullptr;
  return PySequence_List(wrapped.get());
}

template <class Body>
PyObject* on_map(PyObject* self, Body&& body) {
  return shielded<PyObject*>(nullptr, "a mapping method", [&]() -> PyObject* {
    const Any* payload = vesk_object_payload_or_raise(self);
    if (!payload) return nullptr;
    auto map = I_Map_Generic::cast(*payload);
    if (!map) {
      PyErr_SetString(PyExc_TypeError, "The object is not a host map.");
      return nullptr;
    }
    return body(*map);
  });
}

PyObject* map_keys(PyObject* self, PyObject* /*unused*/) {
  return on_map(self, [](const I_Map_Generic& map) { return keys_list(map); });
}

PyObject* map_values(PyObject* self, PyObject* /*unused*/) {
  return on_map(self, [&](const I_Map_Generic& map) -> PyObject* {
    py_ref wrapped = py_ref::steal(to_python(force(map.values())));
    if (!wrapped) return nullptr;
    return PySequence_List(wrapped.get());
  });
}

// Pairs of each key and its item, as the map's subscript gives it.
PyObject* map_items(PyObject* self, PyObject* /*unused*/) {
  return on_map(self, [&](const I_Map_Generic& map) -> PyObject* {
    py_ref keys = py_ref::steal(keys_list(map));
    if (!keys) return nullptr;
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    py_ref items = py_ref::steal(PyList_New(count));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* key = PyList_GET_ITEM(keys.get(), i);
      py_ref value = py_ref::steal(PyObject_GetItem(self, key));
      if (!value) return nullptr;
      PyObject* pair = PyTuple_Pack(2, key, value.get());
      if (!pair) return nullptr;
      PyList_SET_ITEM(items.get(), i, pair);
    }
    return items.release();
  });
}

PyMethodDef g_methods[] = {
    {"keys", map_keys, METH_NOARGS, "The keys, as a list."},
    {"values", map_values, METH_NOARGS, "The values, as a list."},
    {"items", map_items, METH_NOARGS, "The (key, value) pairs, as a list."},
};

}  // namespace

PyObject* mapping_method(PyObject* self, const Any& value, std::string_view name, bool& answered) {
  answered = false;
  if (name != "keys" && name != "values" && name != "items") return nullptr;
  if (!I_Map_Generic::cast(value)) return nullptr;
  answered = true;
  for (PyMethodDef& method : g_methods) {
    if (name == method.ml_name) return PyCFunction_New(&method, self);
  }
  return nullptr;
}

void register_as_mapping(PyTypeObject* type) {
  // collections.abc re-exports these classes; their own module is loaded at
  // start-up already, the collections package is not.
  py_ref abc = py_ref::steal(PyImport_ImportModule("_collections_abc"));
  py_ref mapping = py_ref::steal(abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr);
  py_ref done = py_ref::steal(
      mapping ? PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject*>(type)) : nullptr);
  // Without the registration only isinstance checks miss the type.
  if (!done) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
}

}  // namespace vesk::python
