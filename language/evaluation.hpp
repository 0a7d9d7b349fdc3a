// Evaluation of Python code for the host: statement blocks, expressions and
// method bodies, with host values as variables.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

using optional_map = Union<I_Map<String, Any>, None>;
using optional_mutable_map = Union<I_MutableMap<String, Any>, None>;

// Runs `code` as the body of a function whose `self` is `self`: a return
// statement gives the result; the variables named by the keys of
// out_locals are read from it and written back to it.
Result<Any> language_python_evaluate_method(const Any& self, const String& code, const optional_map& locals,
                                            const optional_map& globals, const optional_mutable_map& out_locals);
// The same without `self` (it is None).
Result<Any> evaluate(const String& code, const optional_map& locals, const optional_map& globals,
                     const optional_mutable_map& out_locals);
// Evaluates one expression.
Result<Any> evaluate_expr(const String& code, const optional_map& locals, const optional_map& globals);

// A new dictionary of the host's top-level modules by name, plus the
// classes and functions of inlined modules. Needs the interpreter lock.
PyObject* python_host_namespace();

}  // namespace vesk::python
