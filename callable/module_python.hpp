// ModulePython: an imported Python module as a host module.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic module_python_class();

}  // namespace vesk::python
