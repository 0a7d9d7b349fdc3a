// Python types as host classes: one class per live type, kept while the
// host holds it; builtin and standard types mapped onto the host's own
// classes.
#pragma once

#include <Python.h>

#include "bridge/py_ref.hpp"
#include "entry/interpreter_state.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

// The host class object of a Python type; holds a strong reference to it.
class object_value_python_type final : public object_value_class {
 public:
  // Needs the interpreter lock.
  object_value_python_type(String name, py_borrowed type);
  ~object_value_python_type() override;
  object_value_python_type(const object_value_python_type&) = delete;
  object_value_python_type& operator=(const object_value_python_type&) = delete;

  // Null in an interpreter other than the type's own, unless the type is
  // one of the static types all interpreters share.
  PyObject* python_type() const noexcept {
    if (owner_ != current_interpreter_id() && (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type_.get())) &
                                               Py_TPFLAGS_HEAPTYPE)) [[unlikely]]
      return nullptr;
    return type_.get();
  }
  // The interpreter the type belongs to (0: the main one).
  std::int64_t owner() const noexcept { return owner_; }

 private:
  py_ref type_;
  std::int64_t owner_;
};

// The host class for a Python type, made on first sight; the Error "Not a
// type." for anything else. Needs the interpreter lock.
Any class_from_python_type(PyObject* type);

// Whether this thread is building the class of a Python type: others may
// be waiting for it, so it must not wait for them.
bool this_thread_builds_python_classes() noexcept;

// The Python type that a class of the builtin table stands for (borrowed;
// bytes for ByteArray), or null. Needs the interpreter lock.
PyObject* builtin_python_type(const Class_Generic& cls);

// Fills a fresh Python-type class from its type: members, documentation,
// parents, and for exception types the Error parent and `message`. Needs
// the interpreter lock; leaves no Python error pending.
void populate_python_type_class(object_value_python_type& cls);

// Whether the class stands for a Python type whose __module__ is the name
// of `module`. Needs the interpreter lock; leaves no Python error pending.
bool defined_in_module(const Class_Generic& cls, PyObject* module);

// The host Error for an exception of a Python-type class: an instance of
// that class with the message and the foreign-exception flag, whose
// `__notes__` are the exception's own. Needs the interpreter lock.
Error python_exception_error(const Class_Generic& cls, const String& message, PyObject* exception);

}  // namespace vesk::python
