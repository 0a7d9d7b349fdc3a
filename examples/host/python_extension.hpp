// What a host application needs to run Python: the extension loaded, and
// the functions it registers in the host module vesk.python.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/vesk.hpp"

// Loads the extension from its path and brings it up; the text of the
// failure, if any. Once per process, before other threads use the runtime.
std::optional<std::string> load_python_extension(const std::string& path);

// Calls the function of module vesk.python (evaluate_expr, evaluate, ...)
// and forces its result: a host value, or an Error.
vesk::Any call_python(std::string_view function, const std::vector<vesk::Any>& arguments);

// A map of local variables for evaluate_expr and evaluate.
vesk::HashMap_Generic python_locals(const std::vector<std::pair<std::u16string, vesk::Any>>& names);
