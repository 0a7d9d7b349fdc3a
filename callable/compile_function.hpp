// Python functions made from source text.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// A FunctionPython for the source: a "def name(...):" definition, a
// "lambda ...:" expression, or a bare body (run as "def func(*args):").
// Host modules are its globals. An Error when it does not compile or
// defines no such function.
Any compile_python_function(const String& source);

}  // namespace vesk::python
