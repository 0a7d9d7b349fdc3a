#include "call_targets.hpp"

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
  // Multi-phase initialisation: the module comes from its definition and a
  // spec, as an import would make it.
  auto* definition = reinterpret_cast<PyModuleDef*>(PyInit_vesk_bench_nanobind());
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  if (!machinery) return false;
  PyObject* spec = PyObject_CallMethod(machinery, "ModuleSpec", "sO", "vesk_bench_nanobind", Py_None);
  Py_DECREF(machinery);
  if (!spec) return false;
  PyObject* module = PyModule_FromDefAndSpec(definition, spec);
  Py_DECREF(spec);
  if (!module) return false;
  if (PyModule_ExecDef(module, definition) < 0) {
    Py_DECREF(module);
    return false;
  }
  targets.add = PyObject_GetAttrString(module, "add");
  PyObject* point_type = PyObject_GetAttrString(module, "Point");
  PyObject* cart_type = PyObject_GetAttrString(module, "Cart");
  Py_DECREF(module);
  if (point_type) targets.point = PyObject_CallNoArgs(point_type);
  if (cart_type) targets.cart = PyObject_CallNoArgs(cart_type);
  Py_XDECREF(point_type);
  Py_XDECREF(cart_type);
  if (!targets.add || !targets.point || !targets.cart) return false;
  nb::inst_ptr<nb_point>(nb::handle(targets.point))->x = x_value;
  return true;
}

}  // namespace vesk::python::bench
