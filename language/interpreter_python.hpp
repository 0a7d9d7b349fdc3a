// InterpreterPython: an isolated Python interpreter with its own lock, for
// running Python in parallel with the main interpreter and with others.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic interpreter_python_class();

}  // namespace vesk::python
