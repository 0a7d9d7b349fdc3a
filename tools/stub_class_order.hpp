// The order in which a stub writes a module's classes.
#pragma once

#include <vector>

#include "tools/stub_class_names.hpp"

namespace vesk::python {

// Each class after the classes its members' results name, as far as those
// references allow; the others move to the front.
std::vector<stub_class_entry> in_output_order(std::vector<stub_class_entry> entries);

}  // namespace vesk::python
