// The user's code is compiled exactly as written: the generated function
// around it is built from the parsed code.
#include <gtest/gtest.h>

#include <string>

#include "callable/compile_function.hpp"
#include "language/code_cache.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// The code runs as statements with no locals or globals. When `out_locals` is given, the assigned
// names are written back to it.
Any run(std::u16string_view code, const Any& out_locals = {}) {
  return evaluate(String(code), None(), None(), out_locals);
}

// Calls the function compiled from `source` with no arguments.
Any call_compiled(std::u16string_view source) {
  Any function = compile_python_function(String(source));
  auto invokable = I_Invokable_Generic::cast(function);
  // When compilation gives nothing invokable, such as an Error, that value is returned as is so
  // the checks can read its message.
  if (!invokable) return function;
  return force(invokable->invokeWith({}));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CodeWrappingTest, CodeCannotReachOutsideTheGeneratedFunction) {
  // Python also ends lines at a carriage return.
  const Any escaped = run(u"x = 1\rvesk_store_result(666)\rdef vesk_outer(): return 7");
  // Each \r starts a new line, so the call and the def are separate statements. The NameError
  // shows that the callback is out of the code's reach.
  EXPECT_TRUE(contains(message_of(escaped), "name 'vesk_store_result' is not defined")) << display(escaped).toUTF8();
  EXPECT_EQ(display(run(u"x = 1\r\nreturn x + 1")).toUTF8(), "2");
  // The result is 1, so the later `def func` in the source does not take the place of the function
  // being called.
  EXPECT_EQ(display(call_compiled(u"return 1\rdef func(*args): return 7")).toUTF8(), "1");
}

TEST(CodeWrappingTest, StringLiteralsAndLineNumbersAreTheCodes) {
  EXPECT_EQ(text_of(run(u"return \"\"\"a\nb\"\"\"")), "a\nb");
  EXPECT_EQ(text_of(call_compiled(u"return '''a\nb'''")), "a\nb");
  const char16_t* where = u"x = 1\n\ny = 2\nreturn __import__('sys')._getframe().f_lineno";
  EXPECT_EQ(display(run(where)).toUTF8(), "4");
  HashMap_Generic out = variables({{u"y", Integer(0)}});
  // Writing back `y` changes the compiled program, yet the line number is still the code's.
  EXPECT_EQ(display(run(where, out)).toUTF8(), "4");
  // Leading blank lines of a function source still count.
  EXPECT_EQ(display(call_compiled(u"\n\nx = 1\nreturn __import__('sys')._getframe().f_lineno")).toUTF8(), "4");
  EXPECT_EQ(display(call_compiled(u"\n\ndef f():\n    return __import__('sys')._getframe().f_lineno")).toUTF8(), "4");
  const std::string syntax = message_of(run(u"x = 1\ny = (\n"));
  EXPECT_TRUE(contains(syntax, "File \"<string>\", line 2")) << syntax;
  const std::string raised = message_of(run(u"x = 1\nraise ValueError('boom')"));
  EXPECT_EQ(raised, "boom");
  // A block indented as a whole runs as written, literals and lines kept.
  EXPECT_EQ(text_of(run(u"\n    import keyword\n    text = '''a\n  b'''\n"
                        u"    return f'{keyword.iskeyword(\"if\")} {text!r} {__import__(\"sys\")._getframe().f_lineno}'\n  ")),
            "True 'a\\n  b' 5");
  const std::string mixed = message_of(run(u"    x = 1\n  y = 2"));
  // A block that dedents to a level it never opened must fail as Python would, not be aligned
  // silently.
  EXPECT_TRUE(contains(mixed, "unexpected indent")) << mixed;
}

TEST(CodeWrappingTest, ProgramsAreCachedByCodeAndWrittenBackNames) {
  const char16_t* code = u"a = 1\nb = 2";
  HashMap_Generic first = variables({{u"a", Integer(0)}});
  HashMap_Generic second = variables({{u"b", Integer(0)}});
  ASSERT_TRUE(run(code, first).is_none());
  // The repeated run with the same code and the same names must reuse the cached program and add
  // no entry.
  const std::size_t cached = evaluation_code_cache().size();
  ASSERT_TRUE(run(code, first).is_none());
  EXPECT_EQ(evaluation_code_cache().size(), cached);
  // Different names to write back mean a different program. Each map receives only its own name,
  // as the checks below show.
  ASSERT_TRUE(run(code, second).is_none());
  EXPECT_EQ(display(*first.find(String(u"a"))).toUTF8(), "1");
  EXPECT_FALSE(first.find(String(u"b")));
  EXPECT_EQ(display(*second.find(String(u"b"))).toUTF8(), "2");
  EXPECT_FALSE(second.find(String(u"a")));
}

TEST(CodeWrappingTest, CodeWithNulOrLoneSurrogateIsRefused) {
  // The length is passed explicitly so the string keeps the NUL and the text after it.
  const std::u16string nul(u"return 5\0junk", 13);
  const std::u16string nul_expression(u"5\0junk", 6);
  const std::string null_bytes = "source code string cannot contain null bytes";
  EXPECT_TRUE(contains(message_of(run(nul)), null_bytes)) << message_of(run(nul));
  EXPECT_TRUE(contains(message_of(evaluate_expr(String(nul_expression), None(), None())), null_bytes));
  EXPECT_TRUE(contains(message_of(compile_python_function(String(nul))), null_bytes));

  // A lone high surrogate cannot be encoded to UTF-8, so conversion refuses the code.
  const std::u16string surrogate = u"return '" + std::u16string(1, char16_t(0xD800)) + u"'";
  const std::string encoding = "surrogates not allowed";
  EXPECT_TRUE(contains(message_of(run(surrogate)), encoding)) << message_of(run(surrogate));
  // Dropping the 7 characters of "return " leaves the quoted surrogate as an expression.
  EXPECT_TRUE(contains(message_of(evaluate_expr(String(surrogate.substr(7)), None(), None())), encoding));
  EXPECT_TRUE(contains(message_of(compile_python_function(String(surrogate))), encoding));
  gil_guard gil;
  // Refused code must leave no Python exception set.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
