// The members PythonProxy answers for the host's dynamic-member protocol,
// display and comparison.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// Adds the members to the PythonProxy class being built.
void add_python_proxy_members(class_builder_base& builder);

// Negative, zero or positive as an Integer, or an Error.
Any compare_proxy(const Any& proxy, const Any& other);

}  // namespace vesk::python
