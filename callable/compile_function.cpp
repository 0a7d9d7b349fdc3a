#include "callable/compile_function.hpp"

#include <string>

#include "bridge/conversion.hpp"
#include "callable/function_python.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"

namespace vesk::python {
namespace {

bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v'; }

// The name a "def name(...):" text defines; empty for any other text.
String defined_name(const String& text) {
  const std::u16string_view view = text.view();
  if (view.size() < 4 || !view.starts_with(u"def") || !is_space(view[3])) return {};
  const std::size_t colon = view.find(u':', 4);
  if (colon == std::u16string_view::npos) return {};
  String name = String(view.substr(4, colon - 4)).trimmed();
  const std::size_t parenthesis = name.view().find(u'(');
  if (parenthesis != std::u16string_view::npos && parenthesis > 0) {
    name = String(name.view().substr(0, parenthesis)).trimmed();
  }
  return name;
}

// A bare body runs as the body of "def func(*args):".
String wrapped_body(const String& text) {
  std::u16string wrapped = u"def func(*args):";
  for (const String& line : text.split(u"\n")) {
    wrapped += u"\n\t";
    wrapped += line.view();
  }
  return String(wrapped);
}

// The host's top-level modules by name.
py_ref module_globals() {
  py_ref globals = py_ref::steal(PyDict_New());
  if (!globals) return globals;
  for (const Module& module : modules()) {
    if (property_of(module, internal::internal_marker)) continue;
    const String name = module.name();
    if (name.contains(u".")) continue;
    py_ref converted = py_ref::steal(to_python(module));
    if (!converted) {
      PyErr_Clear();
      continue;
    }
    PyDict_SetItemString(globals.get(), name.toUTF8().c_str(), converted.get());
  }
  return globals;
}

}  // namespace

Any compile_python_function(const String& source) {
  // Before the lock: the interpreter may not exist yet.
  python_ensure_initialized();
  gil_guard gil;
  String text = source.trimmed();
  const bool is_lambda = text.view().starts_with(u"lambda ");
  if (!is_lambda && defined_name(text).isEmpty()) text = wrapped_body(text);
  const String name = defined_name(text);

  py_ref globals = module_globals();
  if (!globals) return fetch_python_error_or(String(u"Unable to compile the function."));
  PyObject* run = PyDict_GetItemString(PyEval_GetBuiltins(), is_lambda ? "eval" : "exec");
  if (!run) return Error(String(u"Unable to compile the function."));
  py_ref arguments = py_ref::steal(Py_BuildValue("(sOO)", text.toUTF8().c_str(), globals.get(), globals.get()));
  py_ref result = py_ref::steal(arguments ? PyObject_CallObject(run, arguments.get()) : nullptr);
  if (!result) return fetch_python_error_or(String(u"Unable to compile the function."));

  PyObject* function = result.get();
  if (!PyCallable_Check(function)) {
    py_ref key = py_ref::steal(to_python(name));
    function = key ? PyDict_GetItem(globals.get(), key.get()) : nullptr;
    PyErr_Clear();
  }
  if (!function || !PyCallable_Check(function)) {
    return Error(String(u"Unable to find the function: {}.").arg(name));
  }
  return function_python_from(function);
}

}  // namespace vesk::python
