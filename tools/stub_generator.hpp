// Python stub text for host modules.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// The text of a Python stub module for the classes of a host module.
String python_generate_stubs(const Module& module);

}  // namespace vesk::python
