// Reading Python ints where they are hot: exact ints only, small ones in
// place, no Python code run and no exception set.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vesk::python {

// An exact int as a 64-bit value: false for any other object and for ints
// that do not fit.
inline bool read_exact_int64(PyObject* object, std::int64_t& out) noexcept {
  if (Py_TYPE(object) != &PyLong_Type) return false;
  const auto* number = reinterpret_cast<PyLongObject*>(object);
  if (PyUnstable_Long_IsCompact(number)) {
    out = PyUnstable_Long_CompactValue(number);
    return true;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0) return false;
  out = value;
  return true;
}

}  // namespace vesk::python
