// The bulk-data cases bound with nanobind: a Python list read into a
// std::vector, and a std::vector iterated from Python. Plain C-API types
// only, so that nanobind's headers stay in its own translation units.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace vesk::python::bench {

// Converts `list` with nanobind's std::vector<int64_t> caster and sums the
// result into `total`; false with a Python exception set when the
// conversion fails. Needs the interpreter lock.
bool nanobind_cast_and_sum(PyObject* list, std::int64_t& total);

// A new nanobind object whose __iter__ is nanobind's make_iterator over
// `items`, which must outlive it; null with a Python exception set on
// failure. Needs the interpreter lock.
PyObject* make_nanobind_vector_view(const std::vector<std::int64_t>& items);

}  // namespace vesk::python::bench
