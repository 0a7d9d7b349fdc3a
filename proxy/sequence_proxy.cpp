// Python lists, tuples and other indexable objects through the host's
// mutable-sequence interface. Indexes go to Python as they are: negative
// ones count from the end and Python reports those out of range.
#include "bridge/conversion.hpp"
#include "bridge/exact_int.hpp"
#include "entry/class_definer.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/call_python_method.hpp"
#include "proxy/proxy_classes.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

Result<None> set(const Any& self, const Integer& index, const Any& value) {
  return none_unless_error(call_python_method(self, "__setitem__", {index, value}));
}

// Removes `count` elements from `index` on, one Python deletion each; the
// first failure stops it, keeping the removals before it.
Result<None> remove_at(const Any& self, const Integer& index, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    Any removed = none_unless_error(call_python_method(self, "__delitem__", {index}));
    if (!removed.is_none()) return removed;
  }
  return {};
}

Result<Boolean> remove_one(const Any& self, const Any& value) {
  Any occurrences = force(call_python_method(self, "count", {value}));
  if (Error::cast(occurrences)) return occurrences;
  auto count = Integer::cast(occurrences);
  if (!count || count->value() <= 0) return Boolean(false);
  Any removed = none_unless_error(call_python_method(self, "remove", {value}));
  if (!removed.is_none()) return removed;
  return Boolean(true);
}

Result<Any> pop(const Any& self, const Integer& index) { return call_python_method(self, "pop", {index}); }

Result<None> extend(const Any& self, const I_Iterable<Any>& items) {
  return none_unless_error(call_python_method(self, "extend", {items}));
}

Result<None> clear(const Any& self) { return none_unless_error(call_python_method(self, "clear")); }

Result<None> append_at(const Any& self, const Integer& index, const Any& value) {
  return none_unless_error(call_python_method(self, "insert", {index, value}));
}

Result<None> append(const Any& self, const Any& value) {
  return none_unless_error(call_python_method(self, "append", {value}));
}

// The position of the value at or after `start`, or -1 when it is not
// there (or cannot be looked for).
Result<Integer> index_of(const Any& self, const Any& value, int start) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return Any(closed_owner_error());
  PyObject* object = proxy_pyobject(self);
  if (!object) return Any(Error(String(u"The object is null.")));
  py_ref converted = py_ref::steal(to_python(value));
  py_ref position =
      py_ref::steal(converted ? PyObject_CallMethod(object, "index", "Oi", converted.get(), start) : nullptr);
  if (!position) {
    clear_python_error();
    return Integer(-1);
  }
  if (auto index = Integer::cast(from_python(position.get()))) return *index;
  return Integer(-1);
}

Result<Boolean> contains(const Any& self, const Any& value) {
  return result_cast<Boolean>(call_python_method(self, "__contains__", {value}));
}

// The element, or the fallback whenever Python cannot give it.
Any at_or(const Any& self, const Integer& index, const Any& fallback) {
  Any item = force(call_python_method(self, "__getitem__", {index}));
  return Error::cast(item) ? fallback : item;
}

Result<Any> at(const Any& self, const Integer& index) { return call_python_method(self, "__getitem__", {index}); }

// The host's hot path for at: lists and tuples are read in place, with
// Python's meaning of indexes (negative ones count from the end); other
// sequences are asked through __getitem__ as by the method.
Any native_at(const Any& self, std::int64_t index) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* object = proxy_pyobject(self);
  const bool list = object && PyList_CheckExact(object);
  if (!list && !(object && PyTuple_CheckExact(object))) return force(call_python_method(self, "__getitem__", {Integer(index)}));
  const Py_ssize_t size = list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
  const std::int64_t position = index < 0 ? index + size : index;
  if (position < 0 || position >= size) {
    PyErr_SetString(PyExc_IndexError, list ? "list index out of range" : "tuple index out of range");
    return fetch_python_error_or(String(u"The index is out of range."));
  }
  PyObject* borrowed = list ? PyList_GET_ITEM(object, position) : PyTuple_GET_ITEM(object, position);
  // The commonest item, converted here as from_python would.
  if (std::int64_t value = 0; read_exact_int64(borrowed, value)) return Integer(value);
  // Held while converting: converting other values may run Python code,
  // which could shrink the list.
  py_ref item = py_ref::borrow(borrowed);
  return from_python(item.get());
}

// Any other item converts as from_python converts it, a reference held
// meanwhile (converting may run Python code, which could change the
// sequence).
Any convert_integer(PyObject* item, std::int64_t& out) {
  py_ref held = py_ref::borrow(item);
  return integer_item(from_python(held.get()), out);
}

// Lists and tuples by index, as they are at each step: exact ints are
// written straight into the room made for them.
template <class Size, class Item>
Any read_by_index(PyObject* object, Size size, Item item, std::vector<std::int64_t>& out) {
  const std::size_t start = out.size();
  Py_ssize_t i = 0;
  for (; i < size(object); ++i) {
    // Sized again whenever the sequence grew while an item converted.
    if (out.size() <= start + static_cast<std::size_t>(i)) {
      out.resize(start + static_cast<std::size_t>(size(object)));
    }
    std::int64_t& slot = out[start + static_cast<std::size_t>(i)];
    if (read_exact_int64(item(object, i), slot)) continue;
    if (Any failure = convert_integer(item(object, i), slot); !failure.is_none()) {
      out.resize(start + static_cast<std::size_t>(i));
      return failure;
    }
  }
  out.resize(start + static_cast<std::size_t>(i));
  return {};
}

// The host's bulk read: lists and tuples by index, other sequences through
// Python's own iteration.
Any native_read_integers(const Any& self, std::vector<std::int64_t>& out) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* object = proxy_pyobject(self);
  if (!object) return Error(String(u"The proxy holds no Python object."));
  if (PyList_CheckExact(object)) {
    return read_by_index(
        object, [](PyObject* list) { return PyList_GET_SIZE(list); },
        [](PyObject* list, Py_ssize_t i) { return PyList_GET_ITEM(list, i); }, out);
  }
  if (PyTuple_CheckExact(object)) {
    return read_by_index(
        object, [](PyObject* tuple) { return PyTuple_GET_SIZE(tuple); },
        [](PyObject* tuple, Py_ssize_t i) { return PyTuple_GET_ITEM(tuple, i); }, out);
  }
  py_ref iterator = py_ref::steal(PyObject_GetIter(object));
  if (!iterator) return fetch_python_error_or(String(u"The sequence cannot be iterated."));
  while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) {
    std::int64_t value = 0;
    if (!read_exact_int64(item.get(), value)) {
      if (Any failure = convert_integer(item.get(), value); !failure.is_none()) return failure;
    }
    out.push_back(value);
  }
  if (PyErr_Occurred()) return fetch_python_error_or(String(u"The iteration failed."));
  return {};
}

Any build_sequence_class() {
  const Class_Generic mutable_sequence = I_MutableSequence_Generic::genericInstance(Type::untyped());
  const Class_Generic sequence = I_Sequence_Generic::genericInstance(Type::untyped());
  return class_builder_base("PythonProxySequence")
      .add_entry(entry_bases, mutable_sequence, python_proxy_class())
      .add_entry(entry_interface, mutable_sequence,
                 method_builder_base("set").assign_func(set).signature("self, index, value"),
                 method_builder_base("removeAt")
                     .assign_func(remove_at)
                     .signature("self, index, count")
                     .assign_defaults({Integer(1)}),
                 method_builder_base("removeOne").assign_func(remove_one).signature("self, value"),
                 method_builder_base("pop").assign_func(pop).signature("self, index"),
                 method_builder_base("extend").assign_func(extend).signature("self, items"),
                 method_builder_base("clear").assign_func(clear).signature("self"),
                 method_builder_base("appendAt").assign_func(append_at).signature("self, index, value"),
                 method_builder_base("append").assign_func(append).signature("self, value"))
      .add_entry(entry_interface, sequence,
                 method_builder_base("indexOf")
                     .assign_func(index_of)
                     .signature("self, value, start")
                     .assign_defaults({Integer(0)}),
                 method_builder_base("contains").assign_func(contains).signature("self, value"),
                 // Python's own iterator, not stepping by index through length and at.
                 method_builder_base("iter").assign_func(python_proxy_iterate).signature("self"),
                 method_builder_base("atOr").assign_func(at_or).signature("self, index, default"),
                 method_builder_base("at").assign_func(at).signature("self, index"))
      .add_entry(entry_interface_properties, sequence,
                 property_builder("length").assign_getter(
                     [](const Any& self) -> Result<Integer> { return python_length(self); }))
      .traits(trait_sequence | trait_protocol_after_tables)
      .natives({.at = native_at, .read_integers = native_read_integers})
      .defclass_impl();
}

}  // namespace

Class_Generic python_proxy_sequence_class() {
  static class_definer definer("PythonProxySequence", build_sequence_class);
  return definer.get();
}

}  // namespace vesk::python
