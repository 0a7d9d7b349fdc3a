// Values nested deeper than the native stack allows, or holding themselves,
// and recursion that runs through the host: Python sees RecursionError, as
// for its own values, and the process lives. Each case runs in the host
// program, as a crash would end the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host_program/test_support.hpp"

namespace vesk::python {
namespace {

struct program_case {
  const char* name;
  std::string code;
  std::string expected;  // the printed result, or its start
};

vesk_host_test::process_result run_program(const std::string& code) {
  vesk_host_test::process_options options;
  options.deadline = std::chrono::seconds(60);
  return vesk_host_test::run_process({VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "--statements", code}, options);
}

void expect_prints(const program_case& c, bool whole = true) {
  const auto result = run_program(c.code);
  EXPECT_FALSE(result.timed_out) << c.name;
  EXPECT_EQ(result.signal, 0) << c.name << ": " << result.err;
  EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
  if (whole) {
    EXPECT_EQ(result.out, c.expected + "\n") << c.name;
  } else {
    EXPECT_EQ(result.out.rfind(c.expected, 0), 0U) << c.name << ": " << result.out;
  }
}

// Python lines that make `name` host lists nested `depth` deep.
std::string nested(const std::string& name, int depth) {
  return name + " = vesk.List()\nfor _ in range(" + std::to_string(depth) + "):\n    _x = vesk.List(); _x.append(" +
         name + "); " + name + " = _x\n";
}

// Python lines that evaluate the expression and return the RecursionError
// it raises as text.
std::string caught(const std::string& expression) {
  return "try:\n    " + expression + "\nexcept RecursionError as e:\n    return 'RecursionError: ' + str(e)\n";
}

const std::string self_holding = "a = vesk.List(); a.append(a); b = vesk.List(); b.append(b)\n";
const std::string in_comparison = "RecursionError: maximum recursion depth exceeded in comparison";

TEST(NestingTest, ComparisonOfDeepOrCyclicHostListsRaisesRecursionError) {
  const program_case cases[] = {
      {"lists holding themselves, ==", self_holding + caught("a == b"), in_comparison},
      {"lists holding themselves, in", self_holding + caught("a in b"), in_comparison},
      {"a list holding itself", self_holding + "return f'{a in a} {a == a}'", "True True"},
      {"30000 deep", nested("a", 30000) + nested("b", 30000) + caught("a == b"), in_comparison},
      {"500 deep", nested("a", 500) + nested("b", 500) + "c = vesk.List(); c.append(b)\nreturn f'{a == b} {a in c}'",
       "True True"},
  };
  for (const program_case& c : cases) expect_prints(c);
}

TEST(NestingTest, RepresentationOfDeepHostListsRaisesRecursionError) {
  const program_case cases[] = {
      {"20000 deep", nested("a", 20000) + caught("repr(a)"),
       "RecursionError: maximum recursion depth exceeded while getting the repr of an object"},
      {"500 deep", nested("a", 500) + "return repr(a) == '[' * 501 + ']' * 501", "True"},
  };
  for (const program_case& c : cases) expect_prints(c);
}

TEST(NestingTest, DroppingALongChainOfHostListsEndsEveryLink) {
  expect_prints({"300000 deep", nested("a", 300000) + "del a, _x\nreturn 'dropped'", "dropped"});
}

TEST(NestingTest, RecursionThroughTheHostRaisesRecursionError) {
  // Each level runs a generator that extends a host list with a new
  // generator; with Python's limit far away, the native stack decides.
  const std::string generator = "l = vesk.List()\ndef g():\n    l.extend(g())\n    yield 1\n";
  const program_case cases[] = {
      {"limit raised", "import sys\nsys.setrecursionlimit(10**6)\n" + generator + caught("l.extend(g())"),
       "RecursionError: maximum recursion depth exceeded"},
      {"default limit", generator + caught("l.extend(g())"), "RecursionError: maximum recursion depth exceeded"},
  };
  for (const program_case& c : cases) expect_prints(c, /*whole=*/false);
}

}  // namespace
}  // namespace vesk::python
