// The call and attribute benchmark's cases bound with nanobind, kept in a
// file of their own so that its headers meet no other binding library's.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vesk::python::bench {

struct nanobind_targets {
  PyObject* add = nullptr;    // add(a, b) over two int64
  PyObject* point = nullptr;  // a Point whose x is a read-only field
  PyObject* cart = nullptr;   // a Cart with add(item, price, quantity=1)
};

// Makes the module in the running interpreter and takes new references to
// its cases; false with a Python exception set when that fails. Needs the
// interpreter lock.
bool make_nanobind_targets(nanobind_targets& targets, std::int64_t x_value);

}  // namespace vesk::python::bench
