// Native functions over scalars are called from Python with their arguments
// unboxed. Whatever arrives, the answer (value, exception type and message)
// must be the one the general conversion gives; keyword calls always take
// the general path, so each positional call is checked against the same
// call with keywords.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;
using testing::variables;

std::int64_t g_touched = 0;

Any scalar_functions() {
  return variables({
      // Both wrap around, in unsigned arithmetic, where signed would overflow.
      {u"add", make_native_function(
                   [](std::int64_t a, std::int64_t b) {
                     return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
                   },
                   String(u"add"))},
      {u"narrow", make_native_function(
                      [](int a, int b) {
                        return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
                      },
                      String(u"narrow"))},
      {u"scale", make_native_function([](double x, std::int64_t k) { return x * static_cast<double>(k); },
                                      String(u"scale"))},
      {u"both", make_native_function([](bool a, bool b) { return a && !b; }, String(u"both"))},
      {u"touch", make_native_function([](std::int64_t a, std::int64_t b) { g_touched = a * b; }, String(u"touch"))},
      // Texts and values of any kind are lent to the body.
      {u"label", make_native_function(
                     [](const String& text, const Any& value) {
                       return static_cast<std::int64_t>(text.str().size()) * 100 + static_cast<int>(value.type());
                     },
                     String(u"label"))},
      {u"fail", make_native_function(
                    [](std::int64_t a, std::int64_t b) -> std::int64_t {
                      if (a < 0) throw std::runtime_error("negative: " + std::to_string(a));
                      if (b < 0) throw argument_error("b must not be negative");
                      return a;
                    },
                    String(u"fail"))},
  });
}

// The type and repr of the result, or the type and text of the exception.
std::string outcome(const std::u16string& call, const Any& locals) {
  const std::u16string code = u"class IntSub(int): pass\n"
                              u"class StrSub(str): pass\n"
                              u"try:\n"
                              u"    r = " + call + u"\n"
                              u"    return type(r).__name__ + ' ' + repr(r)\n"
                              u"except BaseException as e:\n"
                              u"    return type(e).__name__ + ' ' + str(e)\n";
  return text_of(evaluate(String(code), locals, None(), None()));
}

TEST(ScalarCallTest, UnboxedCallsAnswerAsTheGeneralPath) {
  const Any locals = scalar_functions();
  struct case_row {
    const char16_t* arguments;
    const char* add;  // the expected outcome of add(arguments)
  };
  const std::vector<case_row> cases = {
      {u"2, 3", "int 5"},
      {u"2**40, -1", "int 1099511627775"},
      {u"-2**63, 0", "int -9223372036854775808"},
      {u"2**63, 0", nullptr},
      {u"-2**64, 1", nullptr},
      {u"True, 1", nullptr},
      {u"2.0, 1", "int 3"},
      {u"-0.0, 1", nullptr},  // a negative zero stays a float
      {u"2.5, 1", nullptr},
      {u"'2', 1", nullptr},
      {u"None, 1", nullptr},
      {u"IntSub(4), 1", "int 5"},
      {u"2**31, 1", "int 2147483649"},
      {u"-2**31, 0", "int -2147483648"},
      {u"-1, 5", "int 4"},
      {u"7, -1", "int 6"},
      {u"True, False", nullptr},
      {u"1, 0", "int 1"},
      {u"'ab', 2", nullptr},
      {u"'', None", nullptr},
      {u"'\u00e9\U0001d11e', [1]", nullptr},
      {u"StrSub('x'), 1", nullptr},
      {u"'ab', 2**70", nullptr},
  };
  for (const case_row& row : cases) {
    const std::u16string arguments(row.arguments);
    // Keyword names of the general form: arg0, arg1.
    const std::u16string keywords = u"arg0=" + arguments.substr(0, arguments.find(u", ")) + u", arg1=" +
                                    arguments.substr(arguments.find(u", ") + 2);
    for (const char16_t* function : {u"add", u"narrow", u"scale", u"both", u"fail", u"label"}) {
      const std::u16string name(function);
      const std::string unboxed = outcome(name + u"(" + arguments + u")", locals);
      const std::string general = outcome(name + u"(" + keywords + u")", locals);
      EXPECT_EQ(unboxed, general) << text_of(String(name + u"(" + arguments + u")"));
    }
    if (row.add) {
      EXPECT_EQ(outcome(u"add(" + arguments + u")", locals), row.add) << text_of(String(arguments));
    } else {
      EXPECT_NE(outcome(u"add(" + arguments + u")", locals).rfind("int ", 0), 0U) << text_of(String(arguments));
    }
  }
}

TEST(ScalarCallTest, ResultsFailuresAndCountsOfUnboxedCalls) {
  const Any locals = scalar_functions();
  struct case_row {
    const char16_t* call;
    std::string expected;
  };
  const std::vector<case_row> cases = {
      {u"add(2**62, 2**62)", "int -9223372036854775808"},  // the body's own wrap-around
      {u"add(2**64, 0)", "OverflowError int too big to convert"},
      {u"narrow(2**31, 0)", "RuntimeError Integer overflow on cast 2147483648 to int"},
      {u"narrow(-2**31, 1)", "int 2147483647"},
      {u"scale(2.5, 2)", "float 5.0"},
      {u"scale(3, 2)", "float 6.0"},
      {u"scale(float('inf'), 2)", "float inf"},
      {u"scale(2.5, 2.0)", "float 5.0"},
      {u"both(True, False)", "bool True"},
      {u"both(True, True)", "bool False"},
      {u"touch(6, 7)", "NoneType None"},
      {u"fail(-3, 1)", "RuntimeError negative: -3"},
      {u"fail(3, -1)", "RuntimeError b must not be negative"},
      {u"label('ab', 2)", "int 206"},
      {u"label('', None)", "int 15"},
      {u"label('\U0001d11e', 'x')", "int 209"},  // a surrogate pair
      // Interned texts are kept by identity: many of them, each its own.
      {u"sum(label(__import__('sys').intern('t' * k), 0) for k in range(300))", "int 4486800"},
      {u"[label(t, 0) for t in ('ab', __import__('sys').intern('abc'), 'ab', 'abc' * 2)]", "list [206, 306, 206, 606]"},
      {u"add(1)", "RuntimeError Missing argument: arg1."},
      {u"add(1, 2, 3)", "RuntimeError Too many arguments: 2 expected, 3 given."},
  };
  for (const case_row& row : cases) {
    EXPECT_EQ(outcome(row.call, locals), row.expected) << text_of(String(row.call));
  }
  EXPECT_EQ(g_touched, 42);
}

}  // namespace
}  // namespace vesk::python
