// The members PythonProxy answers for the host's dynamic-member protocol,
// display and comparison.
#pragma once

#include <optional>

#include "vesk/vesk.hpp"

namespace vesk::python {

// Adds the members to the PythonProxy class being built.
void add_python_proxy_members(class_builder_base& builder);

// Negative, zero or positive as an Integer, or an Error.
Any compare_proxy(const Any& proxy, const Any& other);

// The host's ordering has no way to report a failure, so the exception a
// Python comparison raised is also kept here, for this thread, until a
// Python-facing caller takes it and raises it again.
std::optional<Error> take_comparison_failure();

}  // namespace vesk::python
