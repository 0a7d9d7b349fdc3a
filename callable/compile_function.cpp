#include "callable/compile_function.hpp"

#include <string>

#include "bridge/conversion.hpp"
#include "callable/function_python.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/python_activity.hpp"
#include "language/code_wrapping.hpp"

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

// The line of the trimmed text's first line: trimming drops leading blank
// lines, which still count for line numbers.
std::size_t first_line_of(std::u16string_view source) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < source.size() && is_space(source[i]); ++i) {
    if (source[i] == u'\n' || (source[i] == u'\r' && (i + 1 == source.size() || source[i + 1] != u'\n'))) ++line;
  }
  return line;
}

// The host's top-level modules by name.
py_ref module_globals() {
  py_ref globals = py_ref::steal(PyDict_New());
  if (!globals) return globals;
  // Modules not made yet are sub-modules, neither internal nor inlined.
  for (const Module& module : made_modules()) {
    if (property_of(module, internal::internal_marker)) continue;
    const String name = module.name();
    if (name.contains(u".")) continue;
    py_ref converted = py_ref::steal(to_python(module));
    if (!converted) {
      clear_python_error();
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
  const String text = source.trimmed();
  const bool is_lambda = text.view().starts_with(u"lambda ");
  const String name = is_lambda ? String() : defined_name(text);
  // A bare body runs as the body of "def func(*args):".
  const function_source_kind kind = is_lambda          ? function_source_kind::lambda
                                    : name.isEmpty() ? function_source_kind::body
                                                     : function_source_kind::definition;
  const String function_name = kind == function_source_kind::body ? String(u"func") : name;

  py_ref globals = module_globals();
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return fetch_python_error_or(String(u"Unable to compile the function."));
  }
  py_ref code = compile_function_source(text.view(), kind, first_line_of(source.view()));
  if (!code) return fetch_python_error_or(String(u"Unable to compile the function."));
  py_ref result = py_ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!result) return fetch_python_error_or(String(u"Unable to compile the function."));

  PyObject* function = result.get();
  if (!PyCallable_Check(function)) {
    py_ref key = py_ref::steal(to_python(function_name));
    function = key ? PyDict_GetItem(globals.get(), key.get()) : nullptr;
    clear_python_error();
  }
  if (!function || !PyCallable_Check(function)) {
    return Error(String(u"Unable to find the function: {}.").arg(function_name));
  }
  return function_python_from(function);
}

}  // namespace vesk::python
