// Operator tables of the wrapper types: Python's +, *, -, / (and in-place
// forms), len, in, indexing, item assignment and deletion, each mapped onto
// a host method or property found by name on the wrapped value.
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/error_origin.hpp"
#include "proxy/python_proxy.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

PyObject* no_host_value() {
  vesk_object_payload_or_raise(nullptr);  // raises the one TypeError of a missing value
  return nullptr;
}

// A host failure as RuntimeError; too deep a nesting stays RecursionError,
// and a failure that came from Python raises its own exception again.
PyObject* raise_runtime(const Error& error) {
  if (is_recursion_error(error.exception())) return to_python(error);
  if (python_origin_of(error)) return raise_host_error(error);
  PyErr_SetString(PyExc_RuntimeError, error.message().toUTF8().c_str());
  return nullptr;
}

PyObject* raise_key_error(const Any& key) {
  py_ref text = py_ref::steal(to_python(display(key)));
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return nullptr;
}

// A host result for Python: an Error raises RuntimeError.
PyObject* host_result(const Any& result) {
  const Any forced = force(result);
  if (auto error = Error::cast(forced)) return raise_runtime(*error);
  return to_python(forced);
}

// Calls the value's bound method; a missing method is the host's
// method-not-found Error. Lazy results are forced.
Any call_bound(const Any& value, const method_ident_untyped& ident, const std::vector<Any>& arguments) {
  const auto bound = I_Invokable_Generic::cast(value.boundMethod(ident));
  if (!bound) return error_method_not_found(value, ident);
  return force(bound->invokeWith(arguments));
}

// -1 with RuntimeError for an Error result, else 0.
int status_of(const Any& result) {
  if (auto error = Error::cast(result)) {
    raise_runtime(*error);
    return -1;
  }
  return 0;
}

const method_ident_untyped& concat_ident() {
  static const method_ident_untyped ident = create_literal_method_identifier("concat");
  return ident;
}
const method_ident_untyped& repeat_ident() {
  static const method_ident_untyped ident = create_literal_method_identifier("repeat");
  return ident;
}
const method_ident_untyped& extend_ident() {
  static const method_ident_untyped ident = create_literal_method_identifier("extend");
  return ident;
}

struct binary_operator {
  const method_ident_untyped* method;
  const method_ident_untyped& (*fallback)();  // may be null
  const char16_t* missing;                     // "{}" stands for the value
  bool unwrap;
  bool in_place;
};

// One operator: the method on the value is called with (value, operand).
// An in-place method answering None changed the value itself, so the left
// operand stays bound to it.
template <class Operand>
PyObject* apply(PyObject* self, const binary_operator& op, Operand&& operand) {
  return shielded<PyObject*>(nullptr, "an operator", [&]() -> PyObject* {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return no_host_value();
    const Any value = op.unwrap ? internal::unwrap(*payload) : *payload;
    if (Error::cast(value)) return to_python(value);
    auto method = method_of(value, *op.method);
    if (!method && op.fallback) method = method_of(value, op.fallback());
    if (!method) {
      PyErr_SetString(PyExc_NotImplementedError, String(op.missing).arg(value).toUTF8().c_str());
      return nullptr;
    }
    const Any result = force((*method)(value, std::forward<Operand>(operand)()));
    if (auto error = Error::cast(result)) return raise_runtime(*error);
    if (op.in_place && result.is_none()) return Py_NewRef(self);
    return to_python(result);
  });
}

PyObject* apply_to(PyObject* self, PyObject* other, const binary_operator& op) {
  return apply(self, op, [other] { return from_python(other); });
}

PyObject* apply_count(PyObject* self, Py_ssize_t count, const binary_operator& op) {
  return apply(self, op, [count] { return Any(Integer(count)); });
}

// Number slots: with a left operand that is no wrapper (5 - obj) Python
// gets NotImplemented and reports the unsupported operands itself.
PyObject* apply_number(PyObject* left, PyObject* right, const binary_operator& op) {
  if (!vesk_object_payload(left)) Py_RETURN_NOTIMPLEMENTED;
  return apply_to(left, right, op);
}

PyObject* sequence_concat(PyObject* self, PyObject* other) {
  static const binary_operator op{&ids::add_, &concat_ident, u"[vesk_sequence_concat] None method 'concat' in: {}",
                                  true, false};
  return apply_to(self, other, op);
}

PyObject* sequence_repeat(PyObject* self, Py_ssize_t count) {
  static const binary_operator op{&ids::mul_, &repeat_ident, u"[vesk_sequence_repeat] None method 'repeat' in: {}.",
                                  true, false};
  return apply_count(self, count, op);
}

PyObject* sequence_inplace_concat(PyObject* self, PyObject* other) {
  static const binary_operator op{&ids::iadd_, &extend_ident, u"[vesk_sequence_extend] None method 'extend' in: {}.",
                                  false, true};
  return apply_to(self, other, op);
}

PyObject* sequence_inplace_repeat(PyObject* self, Py_ssize_t count) {
  static const binary_operator op{&ids::imul_, nullptr,
                                  u"[vesk_sequence_inplace_repeat] None method '__imul__' in: {}.", true, true};
  return apply_count(self, count, op);
}

PyObject* number_subtract(PyObject* left, PyObject* right) {
  static const binary_operator op{&ids::sub_, nullptr, u"[vesk_number_subtract] None method '__sub__' in: {}", true,
                                  false};
  return apply_number(left, right, op);
}

PyObject* number_inplace_subtract(PyObject* left, PyObject* right) {
  static const binary_operator op{&ids::isub_, nullptr,
                                  u"[vesk_number_inplace_subtract] None method '__isub__' in: {}", true, true};
  return apply_number(left, right, op);
}

PyObject* number_divide(PyObject* left, PyObject* right) {
  static const binary_operator op{&ids::div_, nullptr, u"[vesk_number_divide] None method '__div__' in: {}.", true,
                                  false};
  return apply_number(left, right, op);
}

PyObject* number_inplace_divide(PyObject* left, PyObject* right) {
  static const binary_operator op{&ids::idiv_, nullptr, u"[vesk_number_divide] None method '__idiv__' in: {}.", true,
                                  true};
  return apply_number(left, right, op);
}

Py_ssize_t length(PyObject* self) {
  return shielded<Py_ssize_t>(-1, "an operator", [&]() -> Py_ssize_t {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return 0;
    const Any result = force(payload->propertyValue(ids::length));
    if (auto error = Error::cast(result)) {
      raise_runtime(*error);
      return -1;
    }
    const auto count = Integer::cast(result);
    if (!count || count->value() < 0) {
      PyErr_Format(PyExc_ValueError, "The length is no count: %s", display(result).toUTF8().c_str());
      return -1;
    }
    return static_cast<Py_ssize_t>(count->value());
  });
}

int contains(PyObject* self, PyObject* item) {
  return shielded(-1, "an operator", [&] {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return 0;
    const Any result = call_bound(*payload, ids::contains, {from_python(item)});
    if (status_of(result) < 0) return -1;
    return result.same(Boolean::trueValue()) ? 1 : 0;
  });
}

PyObject* item_at(PyObject* self, Py_ssize_t index) {
  return shielded<PyObject*>(nullptr, "an operator", [&]() -> PyObject* {
    const Any* payload = vesk_object_payload(self);
    if (!payload) return no_host_value();
    const Any value = *payload;
    if (Error::cast(value)) return to_python(value);
    return host_result(call_bound(value, ids::at, {Integer(index)}));
  });
}

int assign_item(PyObject* self, Py_ssize_t index, PyObject* item) {
  return shielded(-1, "an operator", [&] {
    const Any* payload = vesk_object_payload(self);
    if (!payload) {
      no_host_value();
      return -1;
    }
    if (item) {
      const std::optional<Any> converted = from_python_value(item);
      if (!converted) return -1;
      return status_of(call_bound(*payload, ids::set, {Integer(index), *converted}));
    }
    return status_of(call_bound(*payload, ids::removeAt, {Integer(index)}));
  });
}

PyObject* subscript(PyObject* self, PyObject* key_object) {
  return shielded<PyObject*>(nullptr, "an operator", [&]() -> PyObject* {
    const Any key = from_python(key_object);
    if (const Any* payload = vesk_object_payload(self)) {
      const Any value = *payload;
      if (Error::cast(value)) return to_python(value);
      if (auto map = I_Map_Generic::cast(value)) {
        // Python objects are keys as their own hash and equality allow.
        if (I_Immutable::cast(key) || is_python_proxy(key)) {
          // A missing key answers the fallback; an Error makes it a KeyError
          // even in a map that holds None values. Any other Error (a key
          // that cannot be hashed or compared) is raised.
          const Error missing(String(u"Key not found."));
          const Any found = force(map->get(key, missing));
          if (!Error::cast(found)) return to_python(found);
          if (!found.same(missing)) return raise_runtime(*Error::cast(found));
        }
      } else if (auto sequence = I_Sequence_Generic::cast(value)) {
        if (auto index = Integer::cast(key)) return host_result(sequence->at(index->value()));
      }
    }
    return raise_key_error(key);
  });
}

int assign_subscript(PyObject* self, PyObject* key_object, PyObject* item) {
  return shielded(-1, "an operator", [&] {
    const Any key = from_python(key_object);
    const Any* payload = vesk_object_payload(self);
    if (!payload) {
      raise_key_error(key);
      return -1;
    }
    const Any& value = *payload;
    if (item) {
      const std::optional<Any> converted = from_python_value(item);
      if (!converted) return -1;
      return status_of(call_bound(value, ids::set, {key, *converted}));
    }
    if (I_Map_Generic::cast(value)) {
      // The host answers whether the key was there; Python's del of a
      // missing key is a KeyError.
      const Any removed = call_bound(value, ids::remove, {key});
      if (removed.same(Boolean::falseValue())) {
        raise_key_error(key);
        return -1;
      }
      return status_of(removed);
    }
    return status_of(call_bound(value, ids::removeAt, {key}));
  });
}

// The tables are shared by every wrapper type and live for the process;
// constant-initialised, so building them runs no code.
constexpr PyNumberMethods make_number_table() {
  PyNumberMethods table{};
  table.nb_subtract = number_subtract;
  table.nb_inplace_subtract = number_inplace_subtract;
  table.nb_true_divide = number_divide;
  table.nb_inplace_true_divide = number_inplace_divide;
  return table;
}

constexpr PySequenceMethods make_sequence_table(bool keyed, bool full) {
  PySequenceMethods table{};
  table.sq_concat = sequence_concat;
  table.sq_inplace_concat = sequence_inplace_concat;
  if (keyed || full) table.sq_contains = contains;
  if (full) {
    table.sq_length = length;
    table.sq_repeat = sequence_repeat;
    table.sq_item = item_at;
    table.sq_ass_item = assign_item;
    table.sq_inplace_repeat = sequence_inplace_repeat;
  }
  return table;
}

constexpr PyMappingMethods make_mapping_table() {
  PyMappingMethods table{};
  table.mp_length = length;
  table.mp_subscript = subscript;
  table.mp_ass_subscript = assign_subscript;
  return table;
}

PyNumberMethods* number_table() {
  static constinit PyNumberMethods table = make_number_table();
  return &table;
}

PySequenceMethods* minimal_sequence_table() {
  static constinit PySequenceMethods table = make_sequence_table(false, false);
  return &table;
}

PySequenceMethods* keyed_sequence_table() {
  static constinit PySequenceMethods table = make_sequence_table(true, false);
  return &table;
}

PySequenceMethods* full_sequence_table() {
  static constinit PySequenceMethods table = make_sequence_table(false, true);
  return &table;
}

PyMappingMethods* mapping_table() {
  static constinit PyMappingMethods table = make_mapping_table();
  return &table;
}

}  // namespace

void install_protocol_tables(PyTypeObject* type, std::uint64_t traits, bool numbers) {
  const bool keyed = (traits & (trait_mapping | trait_keyed)) != 0;
  if (numbers) type->tp_as_number = number_table();
  if (traits & trait_sequence) {
    type->tp_as_sequence = full_sequence_table();
  } else if (keyed) {
    type->tp_as_sequence = keyed_sequence_table();
  } else {
    type->tp_as_sequence = minimal_sequence_table();
  }
  if (keyed) type->tp_as_mapping = mapping_table();
}

}  // namespace vesk::python
