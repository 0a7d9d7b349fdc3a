// How Python binds a method of a Python-type class, which the host's
// reflection does not tell: every Python callable is independent there.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

enum class python_method_kind {
  not_python,      // the class stands for no Python type, or has no such attribute
  instance,        // a function or other descriptor: bound to the instance
  static_method,   // a staticmethod, or a callable that binds to nothing
  class_bound,     // a classmethod; the host has it bound, without its receiver
  class_unbound,   // a builtin class method descriptor; its receiver is its first parameter
};

// The kind of the attribute `name` as the type's method resolution order
// finds it in the dictionaries, without running descriptors. Takes the
// interpreter lock itself.
python_method_kind python_method_kind_of(const Class_Generic& cls, const String& name);

}  // namespace vesk::python
