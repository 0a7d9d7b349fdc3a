// Calling wrapped host invokables, iterating wrapped host iterables, and the
// hash and ordering of wrapped host values.
#include <array>
#include <span>
#include <vector>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// Keyword arguments as a map from names to values; a name already there
// keeps its first value, and names that are no text (or empty) are skipped.
HashMap_Generic named_arguments(PyObject* keywords) {
  HashMap_Generic named(Type::of(String::getClass()), Type::untyped());
  py_ref items = py_ref::steal(PyObject_CallMethod(keywords, "items", nullptr));
  py_ref iterator = py_ref::steal(items ? PyObject_GetIter(items.get()) : nullptr);
  if (!iterator) {
    PyErr_Clear();
    return named;
  }
  while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) {
    py_ref key = py_ref::steal(PySequence_GetItem(item.get(), 0));
    py_ref value = py_ref::steal(key ? PySequence_GetItem(item.get(), 1) : nullptr);
    if (!key || !value) {
      PyErr_Clear();
      continue;
    }
    const String name = String::cast(from_python(key.get())).value_or(String());
    if (name.isEmpty()) continue;
    if (!named.find(name)) named.put(name, from_python(value.get()));
  }
  PyErr_Clear();
  return named;
}

PyObject* wrapper_call(PyObject* self, PyObject* arguments, PyObject* keywords) {
  gil_guard gil;
  const Any* payload = vesk_object_payload_or_raise(self);
  if (!payload) return nullptr;
  const Any value = *payload;
  if (Error::cast(value)) return to_python(value);
  auto function = I_Invokable_Generic::cast(value);
  if (!function) {
    return PyErr_Format(PyExc_RuntimeError, "Non-callable object: %s", display(value).toUTF8().c_str());
  }
  if (keywords) {
    HashMap_Generic named = named_arguments(keywords);
    if (named.size() > 0) return to_python(function->invokeWith(named));
  }
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(arguments));
  // Calls have few arguments: no allocation for them.
  constexpr std::size_t inline_capacity = 6;
  if (count <= inline_capacity) {
    std::array<Any, inline_capacity> positional;
    for (std::size_t i = 0; i < count; ++i) {
      positional[i] = from_python(PyTuple_GET_ITEM(arguments, static_cast<Py_ssize_t>(i)));
    }
    return to_python(function->invokeWith(std::span<const Any>(positional.data(), count)));
  }
  std::vector<Any> positional;
  positional.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    positional.push_back(from_python(PyTuple_GET_ITEM(arguments, static_cast<Py_ssize_t>(i))));
  }
  return to_python(function->invokeWith(positional));
}

PyObject* wrapper_iter(PyObject* self) {
  const Any* payload = vesk_object_payload_or_raise(self);
  if (!payload) return nullptr;
  const Any value = *payload;
  if (Error::cast(value)) return to_python(value);
  if (auto iterable = I_Iterable_Generic::cast(value)) return to_python(iterable->iter());
  // Python's iterators are iterable: iter() of one is itself.
  if (I_Iterator_Generic::cast(value)) return Py_NewRef(self);
  return PyErr_Format(PyExc_TypeError, "%s is not iterable", display(value).toUTF8().c_str());
}

// The host's end of iteration ends the loop; any other error raises, so
// that a failure in the middle does not pass for a shorter sequence.
PyObject* wrapper_iternext(PyObject* self) {
  const Any* payload = vesk_object_payload(self);
  if (!payload) return nullptr;
  auto iterator = I_Iterator_Generic::cast(*payload);
  if (!iterator) return nullptr;
  const Any item = force(iterator->next());
  if (StopIteration::cast(item)) return nullptr;
  return to_python(item);
}

Py_hash_t wrapper_hash(PyObject* self) {
  const Any* payload = vesk_object_payload(self);
  if (!payload) return reinterpret_cast<Py_hash_t>(self) == -1 ? -2 : reinterpret_cast<Py_hash_t>(self);
  const Any& value = *payload;
  const auto hash = static_cast<Py_hash_t>(I_Immutable::cast(value) ? hash_of(value) : static_cast<std::uint64_t>(object_id(value)));
  return hash == -1 ? -2 : hash;
}

PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op) {
  const Any* payload = vesk_object_payload(self);
  if (!payload) Py_RETURN_NOTIMPLEMENTED;
  const std::int64_t c = compare_objects(*payload, from_python(other));
  bool result = false;
  switch (op) {
    case Py_LT: result = c < 0; break;
    case Py_LE: result = c <= 0; break;
    case Py_EQ: result = c == 0; break;
    case Py_NE: result = c != 0; break;
    case Py_GT: result = c > 0; break;
    case Py_GE: result = c >= 0; break;
    default: break;
  }
  return PyBool_FromLong(result ? 1 : 0);
}

}  // namespace

PyObject* wrapper_getattro(PyObject* self, PyObject* name);
int wrapper_setattro(PyObject* self, PyObject* name, PyObject* value);

void install_common_slots(PyTypeObject* type) {
  type->tp_getattro = wrapper_getattro;
  type->tp_setattro = wrapper_setattro;
  type->tp_hash = wrapper_hash;
  type->tp_richcompare = wrapper_richcompare;
  type->tp_iter = wrapper_iter;
  type->tp_iternext = wrapper_iternext;
  install_text_slots(type);
}

void install_call_slot(PyTypeObject* type) { type->tp_call = wrapper_call; }

}  // namespace vesk::python
