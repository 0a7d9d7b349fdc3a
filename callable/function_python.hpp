// FunctionPython: any Python callable as a host invokable.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic function_python_class();

}  // namespace vesk::python
