// The members PythonProxy answers for the host's dynamic-member protocol,
// display and comparison.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// Adds the members to the PythonProxy class being built.
void add_python_proxy_members(class_builder_base& builder);

// Negative, zero or positive as an Integer, or an Error.
Any compare_proxy(const Any& proxy, const Any& other);

// The raised Python exception, taken (none is left pending), as an Error
// that raises that very exception again in Python, an interrupt included.
// Needs the interpreter lock.
Error take_python_failure();

}  // namespace vesk::python
