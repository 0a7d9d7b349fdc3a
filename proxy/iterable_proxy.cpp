// Python iterables and iterators through the host's iteration interfaces.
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

Error invalid_object() { return Error(String(u"Invalid object.")); }

}  // namespace

// Calls the object's own __iter__ attribute instead of PyObject_GetAttr-free iteration, so the
// missing-method case gets its own message.
Result<Any> python_proxy_iterate(const Any& self) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return Any(closed_owner_error());
  PyObject* object = proxy_pyobject(self);
  if (!object) return Any(invalid_object());
  py_ref method = py_ref::steal(PyObject_GetAttrString(object, "__iter__"));
  if (!method || !PyCallable_Check(method.get())) {
    clear_python_error();
    return Any(Error(String(u"Missing '__iter__' method.")));
  }
  py_ref iterator = py_ref::steal(PyObject_CallNoArgs(method.get()));
  // A raising __iter__ comes back as its Python exception.
  if (!iterator) return Any(fetch_python_error_or(String(u"Unable to iterate.")));
  // Only an iterator can be stepped.
  if (!PyIter_Check(iterator.get())) return Any(invalid_object());
  // The proxy takes its own reference through proxy_attach, so the local reference can still be
  // dropped here.
  return make_proxy(python_proxy_iterator_class(), iterator.get());
}

namespace {

// The proxy's __contains__ answers, converted to a Boolean.
Result<Boolean> contains(const Any& self, const I_Immutable& value) {
  return result_cast<Boolean>(call_python_method(self, "__contains__", {value}));
}

// The next item; after the last one a StopIteration value.
Any step(const Any& self) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* iterator = proxy_pyobject(self);
  if (!iterator || !PyIter_Check(iterator)) return invalid_object();
  py_ref item = py_ref::steal(PyIter_Next(iterator));
  if (item && PyLong_CheckExact(item.get())) {
    // The commonest item, converted here as from_python would.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
    if (!overflow) return Integer(value);
  }
  if (item) return from_python(item.get());
  if (PyErr_Occurred()) return fetch_python_error_or(String(u"The iteration failed."));
  // The end of iteration is a StopIteration value, not an Error.
  return StopIteration();
}

Any build_iterable_class() {
  // The iterable class keeps PythonProxy's members and adds iter and contains for untyped items.
  const Class_Generic iterable = I_Iterable_Generic::genericInstance(Type::untyped());
  return class_builder_base("PythonProxyIterable")
      .add_entry(entry_bases, iterable, python_proxy_class())
      .add_entry(entry_interface, iterable,
                 method_builder_base("iter").assign_func(python_proxy_iterate).signature("self"),
                 method_builder_base("contains").assign_func(contains).signature("self, value"))
      .traits(trait_protocol_after_tables)
      .defclass_impl();
}

Any build_iterator_class() {
  const Class_Generic iterator = I_Iterator_Generic::genericInstance(Type::untyped());
  // step serves both as the interface's next method and as the native next hook.
  return class_builder_base("PythonProxyIterator")
      .add_entry(entry_bases, iterator, python_proxy_class())
      .add_entry(entry_interface, iterator, method_builder_base("next").assign_func(step).signature("self"))
      .traits(trait_protocol_after_tables)
      .natives({.next = step})
      .defclass_impl();
}

}  // namespace

Class_Generic python_proxy_iterable_class() {
  // The class is built on the first call only; later calls return the same class.
  static class_definer definer("PythonProxyIterable", build_iterable_class);
  return definer.get();
}

Class_Generic python_proxy_iterator_class() {
  static class_definer definer("PythonProxyIterator", build_iterator_class);
  return definer.get();
}

}  // namespace vesk::python
