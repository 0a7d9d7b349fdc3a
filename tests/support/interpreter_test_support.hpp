// Helpers for tests of Python interpreters made by InterpreterPython.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "language/interpreter_python.hpp"
#include "proxy/call_python_method.hpp"
#include "support/forked_case.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python::testing {

// Calls the host method `name` of `target` with `arguments`.
inline Any call(const Any& target, const char* name, std::vector<Any> arguments) {
  const auto method = method_of(target, method_ident_untyped::literal(name));
  if (!method) return Error(String(u"no method"));
  arguments.insert(arguments.begin(), target);
  return force(method->invokeWith(arguments));
}

inline Any new_interpreter() { return force(interpreter_python_class().create({})); }

// Variables for an evaluation, by name.
inline HashMap_Generic locals_of(std::vector<std::pair<const char16_t*, Any>> items) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  for (auto& [name, value] : items) locals.put(String(name), value);
  return locals;
}

// Runs `body` in a forked child, which must answer 0 within the deadline.
inline void in_child(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(180)) {
  const auto outcome = run_forked(body, deadline);
  ASSERT_TRUE(outcome.finished) << "timed out";
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace vesk::python::testing
