// Python dictionaries through the host's mutable-map interface.
#include "bridge/conversion.hpp"
#include "entry/class_definer.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "proxy/call_python_method.hpp"
#include "proxy/proxy_classes.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// The Python result of __setitem__ is dropped; only a raised exception comes back, as an Error.
Result<None> set(const Any& self, const Any& key, const Any& value) {
  return none_unless_error(call_python_method(self, "__setitem__", {key, value}));
}

// dict.pop returns the removed value, and raises KeyError for a missing key, which comes back as
// an Error.
Result<Any> remove(const Any& self, const Any& key) { return call_python_method(self, "pop", {key}); }

Result<Boolean> contains(const Any& self, const Any& key) {
  return result_cast<Boolean>(call_python_method(self, "__contains__", {key}));
}

// The default for a key the mapping does not hold, without asking Python
// for the item.
Result<Any> get(const Any& self, const Any& key, const Any& fallback) {
  // contains goes through the host map interface, which this class answers with __contains__, so a
  // present key costs two Python calls.
  auto map = I_Map_Generic::cast(self);
  if (!map) return Any(error_cast(self, I_Map_Generic::getClass()));
  Any present = force(map->contains(key));
  // A raising __contains__ stops the lookup with its Error.
  if (Error::cast(present)) return present;
  auto flag = Boolean::cast(present);
  if (!flag) return Any(error_cast(present, Boolean::getClass()));
  // A missing key answers the fallback and never raises KeyError.
  if (!flag->value()) return fallback;
  return call_python_method(self, "__getitem__", {key});
}

Result<None> clear(const Any& self) { return none_unless_error(call_python_method(self, "clear")); }

// A new host list of the items of the Python method's result (keys or
// values), copied now; the Error of the call or of the iteration.
Any copied_view(const Any& self, const char* method) {
  // A proxy without an object answers this empty list rather than an Error.
  List_Generic items = I_Iterable_Generic::createInstance(Type::untyped());
  const owner_entry gil(proxy_owner(self));
  // The interpreter lock is held for the whole copy.
  if (!gil.entered()) return closed_owner_error();
  PyObject* object = proxy_pyobject(self);
  if (!object) return items;
  // A null format calls the method with no arguments, for example dict.keys().
  py_ref view = py_ref::steal(PyObject_CallMethod(object, method, nullptr));
  if (!view) return fetch_python_error_or(String(u"Unknown error."));
  py_ref iterator = py_ref::steal(PyObject_GetIter(view.get()));
  if (!iterator) return fetch_python_error_or(String(u"Unknown error."));
  std::vector<Any> copied;
  while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) copied.push_back(from_python(item.get()));
  // A failing iteration must not pass for a shorter mapping.
  if (PyErr_Occurred()) return fetch_python_error_or(String(u"Unknown error."));
  // Items are added only after the iteration has finished, so a partial copy never reaches the
  // list.
  items.impl().append_checked(std::move(copied));
  return items;
}

Any build_mapping_class() {
  const Class_Generic mutable_map = I_MutableMap_Generic::genericInstance(Type::untyped(), Type::untyped());
  const Class_Generic map = I_Map_Generic::genericInstance(Type::untyped(), Type::untyped());
  // Keys and values are declared untyped, since a Python dict holds any mix of types.
  const auto untyped = [](const Any& /*self*/) { return Type::untyped(); };
  return class_builder_base("PythonProxyMapping")
      .add_entry(entry_bases, mutable_map, python_proxy_class())
      .add_entry(entry_interface, mutable_map, method_builder_base("set").assign_func(set).signature("self, key, value"),
                 method_builder_base("remove").assign_func(remove).signature("self, key"),
                 method_builder_base("get").assign_func(get).signature("self, key, default"),
                 method_builder_base("contains").assign_func(contains).signature("self, key"),
                 method_builder_base("clear").assign_func(clear).signature("self"),
                 // A map is iterable: Python's mappings iterate their keys.
                 method_builder_base("iter").assign_func(python_proxy_iterate).signature("self"))
      .add_entry(entry_interface_properties, map, property_builder("valuesType").assign_getter(untyped),
                 property_builder("values").assign_getter([](const Any& self) -> Result<I_Sequence<Any>> {
                   // Each read copies again, so a list read earlier does not follow later changes
                   // to the dict.
                   return copied_view(self, "values");
                 }),
                 property_builder("length").assign_getter(
                     [](const Any& self) -> Result<Integer> { return python_length(self); }),
                 property_builder("keysType").assign_getter(untyped),
                 property_builder("keys").assign_getter([](const Any& self) -> Result<I_Sequence<Any>> {
                   return copied_view(self, "keys");
                 }))
      .traits(trait_mapping | trait_protocol_after_tables)
      .defclass_impl();
}

}  // namespace

// Built once, on the first call.
Class_Generic python_proxy_mapping_class() {
  static class_definer definer("PythonProxyMapping", build_mapping_class);
  return definer.get();
}

}  // namespace vesk::python
