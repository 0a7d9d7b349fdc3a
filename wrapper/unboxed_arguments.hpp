// Arguments of calls to native functions over scalars (see scalar_form),
// read from Python objects without boxing them: the unboxed call path of
// functions and of methods.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "bridge/conversion.hpp"
#include "bridge/exact_int.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

namespace unboxed_detail {

inline bool fits_int(std::int64_t value) noexcept {
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace unboxed_detail

// The values of one call, read as the general path would convert them;
// whatever it would convert differently is refused, so that callers hand
// the call to the general path and its rules and messages stay the same.
// Values lent to handle and text parameters live here for the call.
class unboxed_arguments {
 public:
  static constexpr std::size_t capacity = scalar_form::max_parameters;

  // Nothing is cleared up front: calls are hot paths, and each value is
  // written before it is read.
  unboxed_arguments() noexcept {}  // NOLINT(modernize-use-equals-default, cppcoreguidelines-pro-type-member-init)
  ~unboxed_arguments() {
    if (made_ != 0) end_held();
  }
  unboxed_arguments(const unboxed_arguments&) = delete;
  unboxed_arguments& operator=(const unboxed_arguments&) = delete;

  // A Python argument of parameter `index`: false when the general path
  // must convert it. Runs no Python code and sets no exception. A handle
  // parameter is only accepted here; convert_handle reads it.
  bool read(std::size_t index, PyObject* object, scalar_kind kind) {
    scalar_value& out = values_[index];
    switch (kind) {
      case scalar_kind::integer:
        return read_exact_int64(object, out.integer);
      case scalar_kind::narrow_integer:
        return read_exact_int64(object, out.integer) && unboxed_detail::fits_int(out.integer);
      case scalar_kind::real:
        if (read_exact_int64(object, out.integer)) {
          out.real = static_cast<double>(out.integer);
          return true;
        }
        if (Py_TYPE(object) != &PyFloat_Type) return false;
        out.real = PyFloat_AS_DOUBLE(object);
        return true;
      case scalar_kind::flag:
        if (object != Py_True && object != Py_False) return false;
        out.flag = object == Py_True;
        return true;
      case scalar_kind::text:
        return read_text(index, object);
      case scalar_kind::handle:
        return true;
      case scalar_kind::nothing:
        break;
    }
    return false;
  }
  // The Python argument of a handle parameter as a host value: false with
  // the Python exception set when it has none (as the general path raises).
  bool convert_handle(std::size_t index, PyObject* object);
  // A host value (a default) for parameter `index`: false when it does not
  // fit the kind as such.
  bool read_host(std::size_t index, const Any& value, scalar_kind kind);

  // A handle parameter's value that the caller keeps alive for the call.
  void lend(std::size_t index, const Any& value) noexcept { values_[index].handle = &value; }

  const scalar_value* values() const noexcept { return values_; }

 private:
  bool read_text(std::size_t index, PyObject* object);
  void end_held() noexcept;

  // Texts and held values are made in place, String or Any objects (of one
  // size), and ended by the destructor as what they were made.
  template <class T>
  const T* hold(std::size_t index, T value) noexcept {
    static_assert(std::is_same_v<T, Any> || std::is_same_v<T, String>);
    const T* made = new (held_[index]) T(std::move(value));
    made_ |= 1U << index;
    if constexpr (std::is_same_v<T, String>) texts_ |= 1U << index;
    return made;
  }

  // Texts share the held storage: String must stay a bare handle.
  static_assert(sizeof(String) == sizeof(Any) &&  // NOLINT(misc-redundant-expression)
                alignof(String) == alignof(Any));
  scalar_value values_[capacity];  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  alignas(Any) unsigned char held_[capacity][sizeof(Any)];  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  unsigned made_ = 0;
  unsigned texts_ = 0;
};

// Runs the function on the values: its result as a new reference, or null
// with the Error it failed with raised. Needs the interpreter lock.
inline PyObject* run_unboxed(const object_value_function& function, const scalar_form& form,
                             const scalar_value* values) {
  scalar_value result;
  if (const Any failure = form.run(function, values, result); !failure.is_none()) [[unlikely]] {
    return to_python_held(failure);
  }
  switch (form.result) {
    case scalar_kind::integer:
    case scalar_kind::narrow_integer:
      return PyLong_FromLongLong(result.integer);
    case scalar_kind::real:
      return PyFloat_FromDouble(result.real);
    case scalar_kind::flag:
      return Py_NewRef(result.flag ? Py_True : Py_False);
    default:
      return Py_NewRef(Py_None);
  }
}

inline PyObject* run_unboxed(const object_value_function& function, const scalar_form& form,
                             const unboxed_arguments& arguments) {
  return run_unboxed(function, form, arguments.values());
}

}  // namespace vesk::python
