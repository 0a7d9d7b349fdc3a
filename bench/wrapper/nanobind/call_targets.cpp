/*
 * Defines the nanobind counterparts of the call benchmark's targets: a free add, a Point with a
 * read-only x, and a Cart whose add takes quantity by keyword with a default of 1.
 * make_nanobind_targets builds the module, takes the three targets from it through the C API, and
 * sets the point's x. That way every binding reads the same value.
 */
#include "call_targets.hpp"

#include "module_loader.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct nb_point {
  std::int64_t x = 0;
};

struct nb_cart {};

std::int64_t nb_add(std::int64_t a, std::int64_t b) { return a + b; }

}  // namespace

NB_MODULE(vesk_bench_nanobind, m) {
  m.def("add", &nb_add);
  nb::class_<nb_point>(m, "Point").def(nb::init<>()).def_ro("x", &nb_point::x);
  nb::class_<nb_cart>(m, "Cart")
      .def(nb::init<>())
      .def(
          "add",
          [](const nb_cart& /*self*/, const std::string& item, double price, std::int64_t quantity) {
            return item.empty() ? 0.0 : price * static_cast<double>(quantity);
          },
          "item"_a, "price"_a, "quantity"_a = 1);
}

namespace vesk::python::bench {

bool make_nanobind_targets(nanobind_targets& targets, std::int64_t x_value) {
  PyObject* module = load_nanobind_module(&PyInit_vesk_bench_nanobind, "vesk_bench_nanobind");
  if (!module) return false;
  targets.add = PyObject_GetAttrString(module, "add");
  PyObject* point_type = PyObject_GetAttrString(module, "Point");
  PyObject* cart_type = PyObject_GetAttrString(module, "Cart");
  Py_DECREF(module);
  // Each call is guarded, so a missing type leaves its target null, and the check below reports
  // that.
  if (point_type) targets.point = PyObject_CallNoArgs(point_type);
  if (cart_type) targets.cart = PyObject_CallNoArgs(cart_type);
  Py_XDECREF(point_type);
  Py_XDECREF(cart_type);
  if (!targets.add || !targets.point || !targets.cart) return false;
  // nb::init<> leaves x at 0; writing through inst_ptr gives it the caller's value, e.g. 7 from
  // x_value.
  nb::inst_ptr<nb_point>(nb::handle(targets.point))->x = x_value;
  return true;
}

}  // namespace vesk::python::bench
