// A Python exception of one interpreter described by value, so that another
// interpreter can raise a likeness of it: the same builtin type (builtin
// exception types are shared by all interpreters), or for other types a
// type of the same name made in the raising interpreter over the nearest
// builtin base; arguments, the usual attributes and the chain of causes.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py_ref.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

struct foreign_exception {
  // The nearest static builtin exception type.
  PyObject* builtin = nullptr;
  // The name of the nearest type of the module builtins, which may be one
  // each interpreter makes for itself (ExceptionGroup); `exact` when that
  // is the exception's own type.
  std::string builtin_name;
  bool exact = false;
  std::string type_name;  // fully qualified, in its own interpreter
  String text;            // str() of the exception; empty when that failed
  bool has_args = false;  // whether `args` can be passed back
  std::vector<Any> args;
  std::vector<std::pair<const char*, Any>> attributes;  // by-value ones only
  std::shared_ptr<const foreign_exception> cause;
  std::shared_ptr<const foreign_exception> context;
  bool suppress_context = false;
};

// Describes `exception` and its causes. Needs the lock of the exception's
// interpreter; leaves no Python error pending.
std::shared_ptr<const foreign_exception> describe_exception(PyObject* exception);

// A new exception in the current interpreter after the description; its
// message is `fallback_text` when its own text is unknown. A type whose
// constructor refuses the arguments gives way to a builtin base that takes
// the text; null only when no exception can be made. Needs the interpreter
// lock.
PyObject* rebuild_exception(const foreign_exception& description, const String& fallback_text);

// An instance of `type` made from the text alone (no argument when `text`
// is null), or of the nearest builtin base that takes it, or RuntimeError.
// Needs the interpreter lock; leaves no Python error pending.
py_ref exception_with_text(PyObject* type, PyObject* text);

}  // namespace vesk::python
