// Helpers for tests that run Python code in the test process.
#pragma once

#include <Python.h>

#include <string>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "language/evaluation.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python::testing {

// Evaluates a Python expression in a fresh namespace; the new reference, or
// null with the exception cleared. Needs the interpreter lock.
inline py_ref python_eval(const char* expression) {
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref value = py_ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!value) PyErr_Print();
  return value;
}

// Runs Python statements in a fresh namespace and returns the variable
// `name` it defines (a new reference), or null. Needs the interpreter lock.
// sys.getallocatedblocks(); 0 where the allocator does not count them (as
// with PYTHONMALLOC=malloc). Needs the interpreter lock.
inline std::int64_t allocated_python_blocks() {
  py_ref count = py_ref::steal(PyObject_CallNoArgs(PySys_GetObject("getallocatedblocks")));
  return count ? PyLong_AsLongLong(count.get()) : -1;
}

inline py_ref python_run(const char* statements, const char* name) {
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref done = py_ref::steal(PyRun_String(statements, Py_file_input, globals.get(), globals.get()));
  if (!done) {
    PyErr_Print();
    return {};
  }
  return py_ref::borrow(PyDict_GetItemString(globals.get(), name));
}

// The host value of a Python expression, as from_python gives it; no
// Python error may be left behind. Takes the interpreter lock itself.
inline Any host_value_of(const char* expression) {
  gil_guard gil;
  py_ref value = python_eval(expression);
  if (!value) return Error(String::fromUTF8(std::string("<does not evaluate: ") + expression + ">"));
  Any converted = from_python(value.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return Error(String::fromUTF8(std::string("<left an exception: ") + expression + ">"));
  }
  return converted;
}

// repr() of a Python object. Needs the interpreter lock.
inline std::string repr_of(PyObject* object) {
  py_ref repr = py_ref::steal(PyObject_Repr(object));
  if (!repr) {
    PyErr_Clear();
    return "<repr failed>";
  }
  return PyUnicode_AsUTF8(repr.get());
}

// The message of an Error, or a marker that tells what the value was.
inline std::string message_of(const Any& value) {
  if (auto error = Error::cast(value)) return error->message().toUTF8();
  return "<not an error: " + display(value).toUTF8() + ">";
}

inline std::string text_of(const Any& value) {
  if (auto text = String::cast(value)) return text->toUTF8();
  return "<not a text: " + display(value).toUTF8() + ">";
}

// The statements as the body of a block: each line indented by four.
inline std::string indented(const std::string& statements) {
  std::string block;
  std::size_t start = 0;
  while (start < statements.size()) {
    const std::size_t end = statements.find('\n', start);
    block += "    " + statements.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return block;
}

// A host map of String keys for locals and globals.
inline HashMap_Generic variables(std::initializer_list<std::pair<const char16_t*, Any>> entries) {
  HashMap_Generic map(Type::of(String::getClass()), Type::untyped());
  for (const auto& [name, value] : entries) map.put(String(name), value);
  return map;
}

}  // namespace vesk::python::testing
