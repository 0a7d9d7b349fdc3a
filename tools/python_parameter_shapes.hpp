// How a Python callable takes its parameters, beyond what the host's
// signature keeps (names and the defaults of trailing parameters): their
// kinds, the variadic ones and each one's default.
#pragma once

#include <optional>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk::python {

// inspect.Parameter's kinds, in their order.
enum class python_parameter_kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct python_parameter_shape {
  String name;
  python_parameter_kind kind;
  bool has_default;
};

// The parameters inspect.signature gives for the Python callable behind
// `function`, when it is one and they form a signature Python could write
// (kinds in order, at most one of each variadic kind, no positional
// parameter without a default after one with); nothing otherwise. Takes the
// interpreter lock itself.
std::optional<std::vector<python_parameter_shape>> python_parameter_shapes(const Any& function);

}  // namespace vesk::python
