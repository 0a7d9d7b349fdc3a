/*
 * Binds a view type that iterates a std::vector<int64_t> it does not own, and gives the benchmarks
 * that view and a list-to-vector conversion through plain C-API functions. Both functions go
 * through bulk_module, which builds the nanobind module with load_nanobind_module on first use and
 * keeps it for the process. A null module is reported as a Python exception.
 * make_nanobind_vector_view creates a VectorView by calling the type, then stores the vector's
 * address in the bound instance, so the vector must outlive the view and every iterator made from
 * it.
 */
#include "bulk_targets.hpp"

#include <nanobind/make_iterator.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <exception>
#include <numeric>

#include "module_loader.hpp"

namespace nb = nanobind;

namespace {

// A view of a vector owned elsewhere; iterating it steps the vector itself.
struct nb_vector_view {
  const std::vector<std::int64_t>* items = nullptr;
};

}  // namespace

NB_MODULE(vesk_bench_nanobind_bulk, m) {
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the module handle is nanobind's macro parameter
  nb::class_<nb_vector_view>(m, "VectorView")
      .def(nb::init<>())
      .def(
          "__iter__",
          [](const nb_vector_view& view) {
            // A view made from Python, with no vector set, raises instead of dereferencing null.
            if (!view.items) throw nb::value_error("the view has no vector");
            return nb::make_iterator(nb::type<nb_vector_view>(), "iterator", view.items->begin(), view.items->end());
          },
          nb::keep_alive<0, 1>());
}

namespace {

// The module, made once; nanobind's own state is set up with it.
PyObject* bulk_module() {
  // A function-local static, so the module is made at most once; a failed first attempt stays null
  // for every later call too.
  static PyObject* const module = vesk::python::bench::load_nanobind_module(&PyInit_vesk_bench_nanobind_bulk,
                                                                            "vesk_bench_nanobind_bulk");
  if (!module && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the nanobind module could not be made");
  return module;
}

}  // namespace

namespace vesk::python::bench {

bool nanobind_cast_and_sum(PyObject* list, std::int64_t& total) {
  if (!bulk_module()) return false;
  try {
    // The caster copies the list into a new vector; a non-list or an item that does not fit int64
    // ends in one of the handlers below.
    const auto items = nb::cast<std::vector<std::int64_t>>(nb::handle(list));
    total = std::accumulate(items.begin(), items.end(), std::int64_t{0});
    return true;
  } catch (nb::python_error& error) {
    // restore puts the Python exception back, so the caller finds it set when false comes back.
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  }
  return false;
}

PyObject* make_nanobind_vector_view(const std::vector<std::int64_t>& items) {
  PyObject* module = bulk_module();
  if (!module) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, "VectorView");
  if (!type) return nullptr;
  PyObject* view = PyObject_CallNoArgs(type);
  Py_DECREF(type);
  // nb::init<> left items null; the address is stored only once the call has made the instance.
  if (view) nb::inst_ptr<nb_vector_view>(nb::handle(view))->items = &items;
  return view;
}

}  // namespace vesk::python::bench
