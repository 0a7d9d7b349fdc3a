#include "wrapper/unboxed_arguments.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/interpreter_state.hpp"

namespace vesk::python {

void unboxed_arguments::end_held() noexcept {
  for (unsigned left = made_; left != 0; left &= left - 1) {
    const auto index = static_cast<std::size_t>(__builtin_ctz(left));
    if (texts_ & (1U << index)) {
      std::destroy_at(std::launder(reinterpret_cast<String*>(held_[index])));
    } else {
      std::destroy_at(std::launder(reinterpret_cast<Any*>(held_[index])));
    }
  }
}

namespace {

// Interned strs (the literals and names in code) as host texts, by
// identity: the literal a call passes again and again becomes its host
// text once. Each slot holds its str, so that the identity stays its own.
// Guarded by the interpreter lock; kept past the end of the process.
struct interned_text {
  py_ref python;
  std::optional<String> host;
};

const String& text_of_interned(PyObject* object) {
  static interpreter_local<std::array<interned_text, 64>> kept;
  auto* texts = &kept.get();
  interned_text& slot = (*texts)[(reinterpret_cast<std::uintptr_t>(object) >> 4) % texts->size()];
  if (slot.python.get() != object) {
    String made = text_from_python(object);
    slot.python = py_ref::borrow(object);
    slot.host = std::move(made);
  }
  return *slot.host;
}

}  // namespace

bool unboxed_arguments::read_text(std::size_t index, PyObject* object) {
  if (!PyUnicode_CheckExact(object)) return false;
  // A share of a kept text: the call may convert other texts meanwhile.
  values_[index].handle =
      hold(index, PyUnicode_CHECK_INTERNED(object) ? String(text_of_interned(object)) : text_from_python(object));
  return true;
}

bool unboxed_arguments::convert_handle(std::size_t index, PyObject* object) {
  std::optional<Any> value = from_python_value(object);
  if (!value) return false;
  values_[index].handle = hold(index, std::move(*value));
  return true;
}

bool unboxed_arguments::read_host(std::size_t index, const Any& value, scalar_kind kind) {
  scalar_value& out = values_[index];
  switch (kind) {
    case scalar_kind::integer:
    case scalar_kind::narrow_integer:
      if (value.type() != ObjectType::Integer) return false;
      out.integer = static_cast<const object_value_integer*>(value.get())->value();
      return kind == scalar_kind::integer || unboxed_detail::fits_int(out.integer);
    case scalar_kind::real:
      if (value.type() == ObjectType::Float) {
        out.real = static_cast<const object_value_float*>(value.get())->value();
        return true;
      }
      if (value.type() != ObjectType::Integer) return false;
      out.real = static_cast<double>(static_cast<const object_value_integer*>(value.get())->value());
      return true;
    case scalar_kind::flag:
      if (value.type() != ObjectType::Boolean) return false;
      out.flag = Boolean::cast(value)->value();
      return true;
    case scalar_kind::text:
      if (value.type() != ObjectType::String) return false;
      out.handle = hold(index, *String::cast(value));
      return true;
    case scalar_kind::handle:
      out.handle = hold(index, value);
      return true;
    case scalar_kind::nothing:
      break;
  }
  return false;
}

}  // namespace vesk::python
