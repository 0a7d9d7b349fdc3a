/*
 * Finds a few standard-library objects by importing a module and reading one attribute from it,
 * each kept in its own static python_lookup. The four type lookups pass true, so a failed import
 * is tried again on later calls, while a failed traceback lookup is remembered. type_named
 * compares only the text after the last dot of tp_name, so "decimal.Decimal" matches "Decimal".
 */
#include "bridge/py_ref.hpp"
#include "bridge/python_lookup.hpp"

namespace vesk::python {
namespace {

PyObject* attribute_of_module(const char* module, const char* name) {
  py_ref imported = py_ref::steal(PyImport_ImportModule(module));
  // A failed import leaves its error pending, for the lookup to clear.
  if (!imported) return nullptr;
  return PyObject_GetAttrString(imported.get(), name);
}

}  // namespace

bool type_named(const PyTypeObject* type, std::string_view name) noexcept {
  const std::string_view full = type->tp_name;
  // A name with no dot, such as "int", is compared whole.
  const std::size_t dot = full.rfind('.');
  return (dot == std::string_view::npos ? full : full.substr(dot + 1)) == name;
}

PyObject* decimal_type() noexcept {
  static python_lookup lookup([] { return attribute_of_module("decimal", "Decimal"); }, true);
  return lookup.get();
}

PyObject* date_type() noexcept {
  static python_lookup lookup([] { return attribute_of_module("datetime", "date"); }, true);
  return lookup.get();
}

PyObject* time_type() noexcept {
  static python_lookup lookup([] { return attribute_of_module("datetime", "time"); }, true);
  return lookup.get();
}

PyObject* datetime_type() noexcept {
  static python_lookup lookup([] { return attribute_of_module("datetime", "datetime"); }, true);
  return lookup.get();
}

PyObject* format_exception() noexcept {
  static python_lookup lookup([] { return attribute_of_module("traceback", "format_exception"); });
  return lookup.get();
}

}  // namespace vesk::python
