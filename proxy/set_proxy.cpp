// Python sets through the host's mutable-set interface; iteration and
// membership come from the iterable proxy.
#include "bridge/conversion.hpp"
#include "entry/class_definer.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/call_python_method.hpp"
#include "proxy/proxy_classes.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// True when the value was there and is gone. Any failure of Python's
// remove (absent, unhashable) counts as nothing removed.
Result<Boolean> remove(const Any& self, const Any& value) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return Any(closed_owner_error());
  PyObject* object = proxy_pyobject(self);
  if (!object) return Boolean(false);
  py_ref method = py_ref::steal(PyObject_GetAttrString(object, "remove"));
  if (!method || !PyCallable_Check(method.get())) {
    clear_python_error();
    return Any(Error(String(u"The method is missing in {}.").arg(self)));
  }
  py_ref converted = py_ref::steal(to_python(value));
  if (!converted) return Any(fetch_python_error_or(String(u"Unable to convert an argument: {}.").arg(value)));
  py_ref result = py_ref::steal(PyObject_CallOneArg(method.get(), converted.get()));
  if (!result) {
    clear_python_error();
    return Boolean(false);
  }
  return Boolean(true);
}

// The length as the host reads it (through the class's own `length`).
Any set_length(const Any& self) {
  auto set = I_Set_Generic::cast(self);
  if (!set) return error_cast(self, I_Set_Generic::getClass());
  return force(set->length());
}

// True when the set grew: the value was not there yet.
Result<Boolean> insert(const Any& self, const Any& value) {
  Any before = set_length(self);
  if (Error::cast(before)) return before;
  Any added = none_unless_error(call_python_method(self, "add", {value}));
  if (!added.is_none()) return added;
  Any after = set_length(self);
  if (Error::cast(after)) return after;
  auto old_size = Integer::cast(before);
  auto new_size = Integer::cast(after);
  return Boolean(old_size && new_size && new_size->value() > old_size->value());
}

// Adds each element in turn; the first failure stops it, keeping what was
// added before.
Result<None> extend(const Any& self, const I_Iterable<Any>& items) {
  Any iterated = force(items.iter());
  if (Error::cast(iterated)) return iterated;
  auto iterator = I_Iterator_Generic::cast(iterated);
  if (!iterator) return Any(error_cast(iterated, I_Iterator_Generic::getClass()));
  for (;;) {
    Any item = force(iterator->next());
    if (StopIteration::cast(item)) return {};
    if (Error::cast(item)) return item;
    Any added = none_unless_error(call_python_method(self, "add", {item}));
    if (!added.is_none()) return added;
  }
}

Result<None> clear(const Any& self) { return none_unless_error(call_python_method(self, "clear")); }

Any build_set_class() {
  const Class_Generic mutable_set = I_MutableSet_Generic::genericInstance(Type::untyped());
  return class_builder_base("PythonProxySet")
      .add_entry(entry_bases, mutable_set, python_proxy_iterable_class())
      .add_entry(entry_interface, mutable_set,
                 method_builder_base("remove").assign_func(remove).signature("self, value"),
                 method_builder_base("insert").assign_func(insert).signature("self, value"),
                 method_builder_base("extend").assign_func(extend).signature("self, items"),
                 method_builder_base("clear").assign_func(clear).signature("self"))
      .add_entry(entry_interface_properties, I_Set_Generic::genericInstance(Type::untyped()),
                 property_builder("length").assign_getter(
                     [](const Any& self) -> Result<Integer> { return python_length(self); }))
      .traits(trait_protocol_after_tables)
      .defclass_impl();
}

}  // namespace

Class_Generic python_proxy_set_class() {
  static class_definer definer("PythonProxySet", build_set_class);
  return definer.get();
}

}  // namespace vesk::python
