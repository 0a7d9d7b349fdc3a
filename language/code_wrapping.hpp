// Compiling the user's code as the body of a generated function. The
// function is built from the parsed code, never by pasting text, so the
// code is compiled exactly as written: its own line breaks, string
// literals and line numbers.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bridge/py_ref.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

// The code as a Python str, lone surrogates kept, so that compiling it
// fails with Python's own encoding error. Needs the interpreter lock.
py_ref source_text(std::u16string_view code);

// The program of a statement block: "def vesk_outer(): <code>" with a
// global statement for `names` first (an empty body does nothing), then
// vesk_store_result(vesk_outer()), then vesk_store_local('<name>', <name>)
// for each name. Null with the compiler's exception set. Needs the lock.
py_ref compile_statement_block(std::u16string_view code, const std::vector<String>& names);

// One expression, leading blanks ignored as the builtin eval does.
py_ref compile_expression(std::u16string_view code);

// The code of a function source: a lambda expression (evaluates to the
// function), a "def" statement, or a bare body run as
// "def func(*args): <body>". `first_line` is the line of the source's first
// line. Needs the lock.
enum class function_source_kind { lambda, definition, body };
py_ref compile_function_source(std::u16string_view source, function_source_kind kind, std::size_t first_line);

}  // namespace vesk::python
