/*
 * Checks the host front end's entry points against in-process functions registered under
 * "vesk.python", whose results show which function ran and with what text. The fixture registers
 * those functions before each test, and the front-end calls then reach them by name through the
 * registry. render() and report() need no registered functions. report() is checked by capturing
 * both of its streams in memory with open_memstream.
 */
#include "host_program/front_end.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk_host {
namespace {

using vesk::Any;
using vesk::String;

// In-process stand-ins whose results tell which function ran: an
// expression "error:TEXT" fails with TEXT, "lazy" answers a lazy value.
void register_python_functions() {
  // The static initializer registers the functions once per process, however many tests run. Later
  // calls only recheck the stored refusals, so a refusal fails every fixture test and not just the
  // first.
  static const std::string refused = [] {
    const auto expression = [](const String& code) -> Any {
      // sliced(6) drops the six characters of "error:", so "error:NameError: x" fails with
      // "NameError: x".
      if (code.startsWith(u"error:")) return vesk::Error(code.sliced(6));
      // The value yields "computed" only when forced, and the line test expects "computed", so
      // evaluate_line must resolve lazy results before returning them.
      if (code == u"lazy") return vesk::Lazy_Generic::make([] { return Any(String(u"computed")); });
      return String(u"expr:" + code.str());
    };
    const auto statements = [](const String& code) -> Any { return String(u"stmt:" + code.str()); };
    const auto stubs = [](const vesk::Module& module) -> Any { return String(u"stubs:" + module.name().str()); };
    // The registry's refusals, one per line; empty when all three were taken.
    std::string refusals;
    for (const Any& outcome :
         {vesk::register_function("vesk.python", "evaluate_expr", vesk::make_native_function(expression, u"evaluate_expr")),
          vesk::register_function("vesk.python", "evaluate", vesk::make_native_function(statements, u"evaluate")),
          vesk::register_function("vesk.python", "python_generate_stubs",
                                  vesk::make_native_function(stubs, u"python_generate_stubs"))}) {
      // Only outcomes that cast to an Error count as refusals; anything else means the
      // registration was taken.
      if (const auto error = vesk::Error::cast(outcome)) refusals += error->message().toUTF8() + "\n";
    }
    return refusals;
  }();
  ASSERT_EQ(refused, "");
}

// The text of a String result, "Error: message", or "other: " and its display.
std::string outcome(const Any& result) {
  // Errors are checked before text, so an Error never reaches the String or "other: " branches.
  if (const auto error = vesk::Error::cast(result)) return "Error: " + error->message().toUTF8();
  if (const auto text = String::cast(result)) return text->toUTF8();
  // Any result that is neither an error nor text shows up as "other: " plus render's display, so a
  // wrong kind of value still gives a readable mismatch.
  return "other: " + render(result);
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override { register_python_functions(); }
};

// Of the error cases, only the two whose text is a syntax error are retried as statements; the
// NameError comes back as the expression's own error.
TEST_F(FrontEndTest, LineFallsBackToStatementsOnlyOnSyntaxErrors) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"1 + 1", "expr:1 + 1"},
      {"error:SyntaxError: '=' here", "stmt:error:SyntaxError: '=' here"},
      {"error:  File \"<input>\", line 1: invalid syntax", "stmt:error:  File \"<input>\", line 1: invalid syntax"},
      {"error:NameError: name 'x' is not defined", "Error: NameError: name 'x' is not defined"},
      {"lazy", "computed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(evaluate_line(c.line)), c.expected) << c.line;
  }
}

TEST_F(FrontEndTest, EachEntryCallsItsFunction) {
  EXPECT_EQ(outcome(evaluate_expression("x = 1")), "expr:x = 1");
  EXPECT_EQ(outcome(evaluate_statements("x = 1")), "stmt:x = 1");
  // UTF-8 bytes go through String and back unchanged, so "café" keeps its two-byte é.
  EXPECT_EQ(outcome(evaluate_statements("caf\xc3\xa9")), "stmt:caf\xc3\xa9");
  EXPECT_EQ(outcome(generate_stubs("vesk.python")), "stubs:vesk.python");
}

TEST_F(FrontEndTest, MissingFunctionOrModuleIsAnErrorNamingIt) {
  const std::string function = outcome(call_python("no_such_function", {}));
  // rfind with start 0 can only match at position 0, which makes it a starts-with check.
  EXPECT_EQ(function.rfind("Error: ", 0), 0U) << function;
  EXPECT_NE(function.find("'vesk.python' has no function 'no_such_function'"), std::string::npos) << function;

  const std::string module = outcome(generate_stubs("no.such.module"));
  // A missing module gives this exact message, while a missing function is only checked for the
  // phrase naming it.
  EXPECT_EQ(module, "Error: No host module is named 'no.such.module'.");
}

TEST(RenderTest, TextIsBareAndOtherValuesAreDisplayed) {
  // Text renders bare, with no quotes or escaping, unlike Python's repr.
  EXPECT_EQ(render(String(u"it's \"here\"")), "it's \"here\"");
  EXPECT_EQ(render(String::fromUTF8("\xc3\xa9t\xc3\xa9")), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(render(vesk::Integer(42)), "42");
  EXPECT_EQ(render(vesk::Float(2.5)), "2.5");
  // An empty Any renders as "None".
  EXPECT_EQ(render(Any()), "None");
}

// What report() wrote to each stream, and its status.
struct reported {
  int status;
  std::string out;
  std::string err;
  bool operator==(const reported&) const = default;
};

// Returns what report() wrote to each stream. The buffers become valid only after fclose, so both
// streams are closed before they are read.
reported report_of(const Any& result, bool show_none) {
  char* out_text = nullptr;
  char* err_text = nullptr;
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  const int status = report(result, show_none, out, err);
  // open_memstream sets out_text and out_size on flush or close; reading them before this could
  // see a stale pointer or size.
  std::fclose(out);
  std::fclose(err);
  reported seen{status, std::string(out_text, out_size), std::string(err_text, err_size)};
  // The memstream buffers are malloc'd by the C library, so they are released with free once
  // copied into strings.
  std::free(out_text);  // NOLINT(cppcoreguidelines-no-malloc)
  std::free(err_text);  // NOLINT(cppcoreguidelines-no-malloc)
  return seen;
}

TEST(ReportTest, ValuesGoToStdoutAndErrorsToStderr) {
  const struct {
    Any result;
    bool show_none;
    reported expected;
  } cases[] = {
      {String(u"text"), false, {0, "text\n", ""}},
      {vesk::Integer(7), true, {0, "7\n", ""}},
      {Any(), true, {0, "None\n", ""}},
      {Any(), false, {0, "", ""}},
      {vesk::Error(String(u"ValueError: bad")), true, {1, "", "ValueError: bad\n"}},
  };
  for (const auto& c : cases) {
    const reported seen = report_of(c.result, c.show_none);
    EXPECT_EQ(seen, c.expected) << c.expected.out << c.expected.err;
  }
}

}  // namespace
}  // namespace vesk_host
