// Python stub text for host modules.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// The stub module text for a host module, or an Error.
Any python_generate_stubs(const Module& module);

}  // namespace vesk::python
