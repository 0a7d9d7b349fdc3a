/*
 * Reads a Python callable's parameters through inspect.signature and keeps them only when they
 * form a signature Python syntax could express. python_parameter_shapes enters the proxy's owning
 * interpreter and holds a reference to the callable. read_shapes then walks signature.parameters
 * in order, checking kind order and default placement as it goes. Any failure gives nothing, and
 * the Python error is cleared afterwards.
 */
#include "tools/python_parameter_shapes.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// A new reference, or null with an exception set.
py_ref attribute(PyObject* object, const char* name) { return py_ref::steal(PyObject_GetAttrString(object, name)); }

bool is_positional(python_parameter_kind kind) {
  return kind == python_parameter_kind::positional_only || kind == python_parameter_kind::positional_or_keyword;
}

bool is_variadic(python_parameter_kind kind) {
  return kind == python_parameter_kind::var_positional || kind == python_parameter_kind::var_keyword;
}

// Needs the interpreter lock; may leave an exception set.
std::optional<std::vector<python_parameter_shape>> read_shapes(PyObject* callable) {
  py_ref inspect = py_ref::steal(PyImport_ImportModule("inspect"));
  // Each step runs only when the one before it produced an object, so the first failure reaches
  // the check below as null.
  py_ref signature = py_ref::steal(inspect ? PyObject_CallMethod(inspect.get(), "signature", "O", callable) : nullptr);
  // Signature.empty is inspect's marker for a parameter without a default; it is compared by
  // identity below.
  py_ref empty = signature ? attribute(signature.get(), "empty") : py_ref();
  py_ref mapping = signature ? attribute(signature.get(), "parameters") : py_ref();
  py_ref values = py_ref::steal(mapping ? PyObject_CallMethod(mapping.get(), "values", nullptr) : nullptr);
  py_ref iterator = py_ref::steal(values ? PyObject_GetIter(values.get()) : nullptr);
  if (!iterator || !empty) return std::nullopt;
  std::vector<python_parameter_shape> shapes;
  bool defaulted = false;
  while (py_ref parameter = py_ref::steal(PyIter_Next(iterator.get()))) {
    py_ref name = attribute(parameter.get(), "name");
    py_ref kind_object = attribute(parameter.get(), "kind");
    py_ref fallback = attribute(parameter.get(), "default");
    if (!name || !PyUnicode_Check(name.get()) || !kind_object || !fallback) return std::nullopt;
    const auto text = String::cast(from_python(name.get()));
    // The kind is an int enum whose values 0 to 4 match python_parameter_kind. The -1 that
    // PyLong_AsLong gives on error fails the range check.
    const long number = PyLong_AsLong(kind_object.get());
    if (!text || number < 0 || number > static_cast<long>(python_parameter_kind::var_keyword)) return std::nullopt;
    const auto kind = static_cast<python_parameter_kind>(number);
    const bool has_default = fallback.get() != empty.get();
    if (!shapes.empty()) {
      const python_parameter_kind last = shapes.back().kind;
      // Kinds may not decrease, and a variadic kind may not repeat: keyword_only (3) after
      // var_positional (2) passes, while positional_only after keyword_only fails.
      if (kind < last || (kind == last && is_variadic(kind))) return std::nullopt;
    }
    if (is_positional(kind)) {
      // Once a positional parameter has a default, each later positional one needs one: (a=1, b)
      // fails. Keyword-only parameters are not held to this.
      if (defaulted && !has_default) return std::nullopt;
      defaulted = defaulted || has_default;
    }
    // A variadic parameter is always recorded without a default.
    shapes.push_back({*text, kind, has_default && !is_variadic(kind)});
  }
  // PyIter_Next gives null both at the end and on error; only the error indicator tells the two
  // apart.
  if (PyErr_Occurred()) return std::nullopt;
  return shapes;
}

}  // namespace

std::optional<std::vector<python_parameter_shape>> python_parameter_shapes(const Any& function) {
  if (!is_python_proxy(function)) return std::nullopt;
  const owner_entry gil(proxy_owner(function));
  PyObject* callable = gil.entered() ? proxy_pyobject(function) : nullptr;
  if (!callable) return std::nullopt;
  // Keeps the callable alive while inspect runs Python code.
  py_ref held = py_ref::steal(Py_NewRef(callable));
  std::optional<std::vector<python_parameter_shape>> shapes = read_shapes(held.get());
  // read_shapes may leave an exception set; clearing it keeps it from reaching the next Python
  // call on this thread.
  clear_python_error();
  return shapes;
}

}  // namespace vesk::python
