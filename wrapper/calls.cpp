// Calling wrapped host invokables, iterating wrapped host iterables, and the
// hash and ordering of wrapped host values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "proxy/proxy_members.hpp"
#include "wrapper/list_iterator.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/unboxed_arguments.hpp"
#include "wrapper/unlocked_call.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// Keyword arguments in either form the interpreter passes them: a mapping
// (tp_call) or a tuple of names whose values follow the positional
// arguments (vectorcall).
class keyword_arguments {
 public:
  static keyword_arguments none() noexcept { return keyword_arguments(nullptr, nullptr, nullptr); }
  static keyword_arguments of_mapping(PyObject* mapping) noexcept {
    return keyword_arguments(mapping, nullptr, nullptr);
  }
  static keyword_arguments of_names(PyObject* names, PyObject* const* values) noexcept {
    return keyword_arguments(nullptr, names, values);
  }

  bool empty() const noexcept {
    if (mapping_) return false;
    return !names_ || PyTuple_GET_SIZE(names_) == 0;
  }

  // A map from names to values; a name already there keeps its first
  // value, and names that are no text are skipped (the interpreter lets
  // none through). An empty name stays, for the call to refuse. Nothing,
  // with the exception set, when a value cannot become a host value.
  std::optional<HashMap_Generic> to_host() const {
    HashMap_Generic named(Type::of(String::getClass()), Type::untyped());
    if (mapping_) {
      if (!add_mapping(named)) return std::nullopt;
    } else if (names_) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names_); ++i) {
        if (!add(named, PyTuple_GET_ITEM(names_, i), values_[i])) return std::nullopt;
      }
    }
    return named;
  }

  // The names and values in the order given. Nothing, with the exception
  // set, when a value cannot become a host value.
  std::optional<std::vector<std::pair<String, Any>>> to_pairs() const {
    std::vector<std::pair<String, Any>> pairs;
    if (names_) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names_); ++i) {
        if (!add_pair(pairs, PyTuple_GET_ITEM(names_, i), values_[i])) return std::nullopt;
      }
    } else if (mapping_ && PyDict_Check(mapping_)) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(mapping_, &position, &key, &value)) {
        if (!add_pair(pairs, key, value)) return std::nullopt;
      }
    } else if (mapping_) {
      std::optional<HashMap_Generic> named = to_host();
      if (!named) return std::nullopt;
      for (auto& [key, value] : named->pairs()) pairs.emplace_back(*String::cast(key), value);
    }
    return pairs;
  }

 private:
  static bool add_pair(std::vector<std::pair<String, Any>>& pairs, PyObject* key, PyObject* value) {
    const std::optional<String> name = String::cast(from_python(key));
    if (!name) return true;
    const std::optional<Any> converted = from_python_value(value);
    if (!converted) return false;
    pairs.emplace_back(*name, *converted);
    return true;
  }

  keyword_arguments(PyObject* mapping, PyObject* names, PyObject* const* values) noexcept
      : mapping_(mapping), names_(names), values_(values) {}

  static bool add(HashMap_Generic& named, PyObject* key, PyObject* value) {
    const std::optional<String> name = String::cast(from_python(key));
    if (!name || named.find(*name)) return true;
    const std::optional<Any> converted = from_python_value(value);
    if (!converted) return false;
    named.put(*name, *converted);
    return true;
  }

  bool add_mapping(HashMap_Generic& named) const {
    py_ref items = py_ref::steal(PyObject_CallMethod(mapping_, "items", nullptr));
    py_ref iterator = py_ref::steal(items ? PyObject_GetIter(items.get()) : nullptr);
    if (!iterator) {
      clear_python_error();
      return true;
    }
    while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) {
      py_ref key = py_ref::steal(PySequence_GetItem(item.get(), 0));
      py_ref value = py_ref::steal(key ? PySequence_GetItem(item.get(), 1) : nullptr);
      if (!key || !value) {
        clear_python_error();
        continue;
      }
      if (!add(named, key.get(), value.get())) return false;
    }
    clear_python_error();
    return true;
  }

  PyObject* mapping_;
  PyObject* names_;
  PyObject* const* values_;
};

// Converts the positional arguments and runs the call on them. Calls have
// few arguments: no allocation for them.
template <class Invoke>
PyObject* with_positional(std::span<PyObject* const> arguments, Invoke&& invoke) {
  constexpr std::size_t inline_capacity = 6;
  if (arguments.size() <= inline_capacity) {
    std::array<Any, inline_capacity> converted;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      std::optional<Any> value = from_python_value(arguments[i]);
      if (!value) return nullptr;
      converted[i] = std::move(*value);
    }
    return to_python(invoke(std::span<const Any>(converted.data(), arguments.size())));
  }
  std::vector<Any> converted;
  converted.reserve(arguments.size());
  for (PyObject* argument : arguments) {
    std::optional<Any> value = from_python_value(argument);
    if (!value) return nullptr;
    converted.push_back(std::move(*value));
  }
  return to_python(invoke(std::span<const Any>(converted)));
}

// A function over scalars called with its arguments unboxed: no host value
// is made but for texts and values of handle parameters. Nothing when an
// argument needs the general path.
std::optional<PyObject*> call_unboxed(const object_value_function& function, const scalar_form& form,
                                      std::span<PyObject* const> arguments) {
  if (arguments.size() != form.count) return std::nullopt;
  unboxed_arguments values;
  for (std::size_t i = 0; i < form.count; ++i) {
    if (!values.read(i, arguments[i], form.parameters[i])) return std::nullopt;
  }
  // Converted once the call can no longer go to the general path, which
  // would convert them again.
  for (std::size_t i = 0; form.has_handles && i < form.count; ++i) {
    if (form.parameters[i] == scalar_kind::handle && !values.convert_handle(i, arguments[i])) return nullptr;
  }
  return run_unboxed(function, form, values);
}

// Binds the positional values to the leading parameter names, as Python
// does: a name given twice or a surplus of values is a TypeError. Answers
// false with the exception set.
bool bind_positional(const I_Invokable_Generic& function, std::span<PyObject* const> positional,
                     HashMap_Generic& named) {
  if (positional.empty()) return true;
  const Any signature = function.signatureResult();
  if (Error::cast(signature)) {
    Py_XDECREF(to_python(signature));
    return false;
  }
  // Without a signature there are no names to bind to.
  const std::vector<Parameter> parameters =
      Signature::cast(signature) ? Signature::cast(signature)->parameters() : std::vector<Parameter>();
  std::string name = function.name().toUTF8();
  if (name.empty()) name = "call";
  if (positional.size() > parameters.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given", name.c_str(),
                 parameters.size(), positional.size());
    return false;
  }
  for (std::size_t i = 0; i < positional.size(); ++i) {
    const String parameter = parameters[i].name();
    if (named.find(parameter)) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name.c_str(),
                   parameter.toUTF8().c_str());
      return false;
    }
    const std::optional<Any> converted = from_python_value(positional[i]);
    if (!converted) return false;
    named.put(parameter, *converted);
  }
  return true;
}

// Whether the value is a callable that binds names itself, such as a Python
// function of another interpreter: it takes keywords as they are given.
bool binds_names_itself(const Any& value) {
  if (value.type() != ObjectType::Object) return false;
  const object_value_instance* instance = value.get()->as_instance();
  return instance && instance->instance_class().impl().effective_instance_natives().call_named;
}

// Error values raise; with keywords the positional values join them by
// parameter name, in one map of named arguments (callables that bind names
// themselves take the positional and named values apart).
PyObject* call_wrapped(PyObject* self, std::span<PyObject* const> positional, const keyword_arguments& keywords) {
  gil_guard gil;
  // Only wrappers have the call slots (their types are final): the payload
  // is read in place, the general lookup only for light methods.
  const Any* payload = reinterpret_cast<vesk_object*>(self)->payload;
  if (!payload && !(payload = vesk_object_payload_or_raise(self))) return nullptr;
  return shielded_in<PyObject*>(gil.thread(), nullptr, "a call", [&]() -> PyObject* {
    // The caller's reference to the wrapper keeps the value alive: it is
    // used in place, as taking a share costs a locked instruction.
    const Any& value = *payload;
    if (value.type() == ObjectType::Function && keywords.empty()) {
      const auto& function = static_cast<const object_value_function&>(*value.get());
      // Blocking functions give the interpreter lock up on the general path.
      if (const scalar_form* form = function.scalar(); form && !function.blocking()) {
        if (auto result = call_unboxed(function, *form, positional)) return *result;
      }
      return with_positional(positional, [&value](std::span<const Any> arguments) {
        return invoke_host(value, [&] { return I_Invokable_Generic::invoke(value, arguments); });
      });
    }
    if (Error::cast(value)) return to_python(value);
    auto function = I_Invokable_Generic::cast(value);
    if (!function) {
      return PyErr_Format(PyExc_RuntimeError, "Non-callable object: %s", display(value).toUTF8().c_str());
    }
    // Such callables bind positional values themselves too, as Python does.
    if (binds_names_itself(value)) {
      std::optional<std::vector<std::pair<String, Any>>> named = keywords.to_pairs();
      if (!named) return nullptr;
      return with_positional(positional, [&](std::span<const Any> arguments) {
        return invoke_host(value, [&] { return *function->invokeNamedNative(arguments, *named); });
      });
    }
    if (!keywords.empty()) {
      std::optional<HashMap_Generic> named = keywords.to_host();
      if (!named) return nullptr;
      // No parameter has the empty name; Python refuses it as it refuses
      // any name a function does not take.
      if (named->find(String())) {
        std::string name = function->name().toUTF8();
        if (name.empty()) name = "call";
        return PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument ''", name.c_str());
      }
      if (named->size() > 0) {
        if (!bind_positional(*function, positional, *named)) return nullptr;
        return to_python(invoke_host(value, [&] { return function->invokeWith(*named); }));
      }
    }
    return with_positional(positional, [&](std::span<const Any> arguments) {
      return invoke_host(value, [&] { return function->invokeWith(arguments); });
    });
  });
}

PyObject* wrapper_call(PyObject* self, PyObject* arguments, PyObject* keywords) {
  const std::span<PyObject* const> positional(&PyTuple_GET_ITEM(arguments, 0),
                                              static_cast<std::size_t>(PyTuple_GET_SIZE(arguments)));
  return call_wrapped(self, positional, keywords ? keyword_arguments::of_mapping(keywords) : keyword_arguments::none());
}

PyObject* wrapper_iter(PyObject* self) {
  return shielded<PyObject*>(nullptr, "an iteration", [&]() -> PyObject* {
    const Any* payload = vesk_object_payload_or_raise(self);
    if (!payload) return nullptr;
    const Any value = *payload;
    if (value.type() == ObjectType::List) return iterate_host_list(*List_Generic::cast(value));
    if (Error::cast(value)) return to_python(value);
    if (auto iterable = I_Iterable_Generic::cast(value)) return to_python(iterable->iter());
    // Python's iterators are iterable: iter() of one is itself.
    if (I_Iterator_Generic::cast(value)) return Py_NewRef(self);
    return PyErr_Format(PyExc_TypeError, "%s is not iterable", display(value).toUTF8().c_str());
  });
}

// The host's end of iteration ends the loop; any other error raises, so
// that a failure in the middle does not pass for a shorter sequence.
PyObject* wrapper_iternext(PyObject* self) {
  return shielded<PyObject*>(nullptr, "an iteration", [&]() -> PyObject* {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return nullptr;
    auto iterator = I_Iterator_Generic::cast(*payload);
    if (!iterator) return nullptr;
    const Any item = force(iterator->next());
    if (StopIteration::cast(item)) return nullptr;
    return to_python(item);
  }, /*may_end=*/true);
}

bool by_value_kind(ObjectType kind) noexcept {
  return kind == ObjectType::List || kind == ObjectType::HashMap || kind == ObjectType::ByteArray;
}

Py_hash_t wrapper_hash(PyObject* self) {
  return shielded<Py_hash_t>(-1, "a hash", [&]() -> Py_hash_t {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return reinterpret_cast<Py_hash_t>(self) == -1 ? -2 : reinterpret_cast<Py_hash_t>(self);
    const Any& value = *payload;
    const bool immutable = I_Immutable::cast(value).has_value();
    // Mutable values equal by their contents have no lasting hash, as
    // Python's own list, dict and bytearray; instances equal by identity
    // hash by it.
    if (!immutable && by_value_kind(value.type())) {
      PyErr_Format(PyExc_TypeError, "unhashable type: '%s'", Py_TYPE(self)->tp_name);
      return -1;
    }
    const auto hash =
        static_cast<Py_hash_t>(immutable ? hash_of(value) : static_cast<std::uint64_t>(object_id(value)));
    return hash == -1 ? -2 : hash;
  });
}

PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op) {
  return shielded<PyObject*>(nullptr, "a comparison", [&]() -> PyObject* {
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
  });
}

// The commonest call on its own short path: a function over integers
// given exactly its integers by position. Read before the boundary, as the
// reads run no code; anything else takes the general path.
[[gnu::noinline]] std::optional<PyObject*> call_over_integers(PyObject* self, PyObject* const* arguments,
                                                             std::size_t count) {
  const Any* payload = reinterpret_cast<vesk_object*>(self)->payload;
  if (!payload || payload->type() != ObjectType::Function) return std::nullopt;
  const auto& function = static_cast<const object_value_function&>(*payload->get());
  const scalar_form* form = function.scalar();
  if (!form || !form->all_integers || form->count != count || function.blocking()) return std::nullopt;
  std::array<scalar_value, scalar_form::max_parameters> values;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (std::size_t i = 0; i < count; ++i) {
    if (!read_exact_int64(arguments[i], values[i].integer)) return std::nullopt;
  }
  // Vectorcall runs with the interpreter lock held: its thread state is current.
  return shielded_in<PyObject*>(PyThreadState_GetUnchecked(), nullptr, "a call", [&]() -> PyObject* {
    return run_unboxed(function, *form, values.data());
  });
}

}  // namespace

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* arguments, std::size_t count_and_flags, PyObject* names) {
  const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(count_and_flags));
  if (names == nullptr) {
    if (auto result = call_over_integers(self, arguments, count)) return *result;
  }
  return call_wrapped(self, std::span<PyObject* const>(arguments, count),
                      keyword_arguments::of_names(names, arguments + count));
}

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

void install_call_slot(PyTypeObject* type) {
  type->tp_call = wrapper_call;
  type->tp_vectorcall_offset = offsetof(vesk_object, vectorcall);
  type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
}

}  // namespace vesk::python
