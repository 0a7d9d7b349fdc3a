// Calls into the language through the functions the extension registers in
// the host module "vesk.python", and prints what they answer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/object.hpp"

namespace vesk_host {

inline constexpr std::u16string_view python_module = u"vesk.python";

// Calls the function of module vesk.python and forces its result: a value,
// or an Error (also when the module or the function is missing).
vesk::Any call_python(std::string_view function, const std::vector<vesk::Any>& arguments);

vesk::Any evaluate_expression(std::string_view code);
vesk::Any evaluate_statements(std::string_view code);
// As an expression first; code that does not parse as one runs as statements.
vesk::Any evaluate_line(std::string_view line);
// The stubs of the named host module; an Error when there is no such module.
vesk::Any generate_stubs(std::string_view module_name);

// The text a result prints as: a text as it is, anything else as Python's
// repr of it (the language's code text, or the host's display, when that
// fails).
std::string render(const vesk::Any& value);
inline constexpr std::u16string_view render_local_name = u"vesk_front_value";
inline constexpr std::u16string_view render_code = u"repr(vesk_front_value)";

// Prints a result on `out` (None only when show_none), or on `err` an
// Error's Python traceback when it has one, else its message. The exit
// status: 1 for an Error, else 0.
int report(const vesk::Any& result, bool show_none, std::FILE* out, std::FILE* err);

}  // namespace vesk_host
