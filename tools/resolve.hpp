// Reaching Python modules and their members by dotted name.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// Imports the module of a dotted path and gives the module, or the member
// named by the last part.
Result<Any> python_resolve(const String& path);

}  // namespace vesk::python
