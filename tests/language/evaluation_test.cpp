/*
 * Tests evaluating statements and expressions as Python. They cover results and None, Python
 * exceptions turned into Error values with their messages, and reading and writing back outLocals.
 * They also cover locals taking precedence over globals, host globals filling in, `self` for
 * methods, key checks, values that fail to convert, and evaluation from several host threads. The
 * helpers fill in empty maps and pull integers out of results. Several tests end by checking that
 * no Python error is pending, so an error path that leaves an exception set also fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

Any run(const char16_t* code, const Any& locals = {}, const Any& globals = {}, const Any& out_locals = {}) {
  return evaluate(String(code), locals, globals, out_locals);
}

Any expression(const char16_t* code, const Any& locals = {}, const Any& globals = {}) {
  return evaluate_expr(String(code), locals, globals);
}

std::int64_t integer_of(const Any& value) {
  auto integer = Integer::cast(value);
  // A non-integer fails here, and the -999 makes the caller's comparison fail too, showing the
  // value that came back.
  EXPECT_TRUE(integer) << display(value).toUTF8();
  return integer ? integer->value() : -999;
}

bool python_error_pending() {
  // PyErr_Occurred needs the GIL, and gil_guard holds it for the scope.
  gil_guard gil;
  return PyErr_Occurred() != nullptr;
}

TEST(EvaluationTest, StatementsReturnTheirResult) {
  EXPECT_EQ(integer_of(run(u"return 1 + 2")), 3);
  // Statements give a value only through `return`, and without one the result is None.
  EXPECT_TRUE(run(u"x = 5").is_none());
  EXPECT_EQ(integer_of(run(u"total = 0\nfor i in range(4):\n    total += i\nreturn total")), 6);
  EXPECT_EQ(integer_of(expression(u"sum(range(10))")), 45);
  EXPECT_EQ(integer_of(expression(u"  1 + 1")), 2);  // leading blanks, as eval allows
}

TEST(EvaluationTest, ExceptionsBecomeErrors) {
  EXPECT_EQ(message_of(run(u"raise ValueError('bad')")), "bad");
  const std::string syntax = message_of(expression(u"1 +"));
  // A syntax error's message carries the source line and position as Python prints them.
  EXPECT_NE(syntax.find("  File \"<string>\", line 1\n    1 +\n"), std::string::npos) << syntax;
  EXPECT_NE(syntax.find("SyntaxError: invalid syntax"), std::string::npos) << syntax;
  // The compiled-code cache gives the same error again.
  EXPECT_EQ(message_of(expression(u"1 +")), syntax);
  // Exceptions outside Exception still fail the evaluation.
  EXPECT_EQ(message_of(run(u"raise SystemExit(3)")), "SystemExit: 3");
  EXPECT_FALSE(python_error_pending());
}

TEST(EvaluationTest, OutLocalsAreReadAndWrittenBack) {
  HashMap_Generic out = variables({{u"x", Integer(3)}, {u"y", Integer(0)}});
  EXPECT_TRUE(run(u"y = x * 2", {}, {}, out).is_none());
  EXPECT_EQ(integer_of(*out.find(String(u"y"))), 6);
  EXPECT_EQ(integer_of(*out.find(String(u"x"))), 3);

  // A failing evaluation writes nothing back.
  HashMap_Generic kept = variables({{u"v", Integer(1)}});
  // A KeyError's message is the key's repr, hence the quotes. `v` keeps 1 because nothing is
  // written back when the evaluation fails.
  EXPECT_EQ(message_of(run(u"v = 2\nraise KeyError('k')", {}, {}, kept)), "'k'");
  EXPECT_EQ(integer_of(*kept.find(String(u"v"))), 1);

  // A value the outLocals map refuses is the evaluation's Error.
  const HashMap_Generic typed(Type::of(String::getClass()), Type::of(Integer::getClass()));
  typed.put(String(u"n"), Integer(1));
  // The map takes only Integer values, so the write-back fails, its message becomes the result and
  // `n` keeps 1.
  EXPECT_EQ(message_of(run(u"n = 'text'", {}, {}, typed)), "Types mismatch: expected Integer, got vesk.String.");
  EXPECT_EQ(integer_of(*typed.find(String(u"n"))), 1);
  {
    gil_guard gil;
    // A Python dict whose __setitem__ raises, reached through its host proxy, so the refusal comes
    // from Python rather than from the host map.
    py_ref refusing = testing::python_run("class Refusing(dict):\n"
                                          "    def __setitem__(self, key, value):\n"
                                          "        raise ValueError('refused: ' + key)\n"
                                          "value = Refusing(r=0)\n",
                                          "value");
    ASSERT_TRUE(refusing);
    const Any proxy = from_python(refusing.get());
    EXPECT_EQ(message_of(run(u"r = 5", {}, {}, proxy)), "refused: r");
  }

  // A global not named in outLocals stays in the evaluation's globals.
  HashMap_Generic only_a = variables({{u"a", Integer(1)}});
  // `b` is declared global but is not named in only_a, so only `a` is written back.
  run(u"global b\nb = 5\na = 2", {}, {}, only_a);
  EXPECT_FALSE(only_a.find(String(u"b")));
  EXPECT_EQ(integer_of(*only_a.find(String(u"a"))), 2);
}

TEST(EvaluationTest, LocalsWinOverGlobalsAndHostGlobalsFillIn) {
  // The local `a` (1) wins over the global `a` (2).
  EXPECT_EQ(integer_of(run(u"return a", variables({{u"a", Integer(1)}}), variables({{u"a", Integer(2)}}))), 1);

  globals().put(String(u"host_global_answer"), Integer(42));
  EXPECT_EQ(integer_of(expression(u"host_global_answer")), 42);
  // An explicit empty globals map is used instead of the host globals, so the name is not found.
  EXPECT_EQ(message_of(expression(u"host_global_answer", {}, variables({}))),
            "name 'host_global_answer' is not defined");
  // Removing the name keeps the host global from leaking into other tests.
  globals().impl().remove(String(u"host_global_answer"));
}

// Variable names are remembered by their host text object; a text made
// where a dropped one lived (its memory comes back at once) is its own name.
TEST(EvaluationTest, EachNameIsItsOwnWhateverObjectHeldItBefore) {
  for (std::int64_t i = 0; i < 300; ++i) {
    const std::u16string name = u"v" + String::fromUTF8(std::to_string(i % 7)).str();
    HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
    locals.put(String(name), Integer(i));
    // The expression names the variable, or the one before it, which must fail.
    const std::int64_t wanted = i % 3 == 0 ? (i + 6) % 7 : i % 7;
    const std::u16string code = u"v" + String::fromUTF8(std::to_string(wanted)).str();
    const Any value = evaluate_expr(String(code), locals, None());
    if (wanted == i % 7) {
      EXPECT_EQ(integer_of(value), i) << i;
    } else {
      EXPECT_EQ(message_of(value), "name '" + String(code).toUTF8() + "' is not defined") << i;
    }
  }
}

TEST(EvaluationTest, SelfIsTheObjectOfAMethodAndNoneOtherwise) {
  List_Generic object;
  EXPECT_TRUE(language_python_evaluate_method(object, String(u"return self"), None(), None(), None()).same(object));
  // Outside a method `self` is None.
  EXPECT_TRUE(run(u"return self").is_none());
  // self replaces a local of that name.
  EXPECT_TRUE(run(u"return self", variables({{u"self", Integer(1)}})).is_none());
}

TEST(EvaluationTest, HostModulesAreVisibleByName) {
  EXPECT_TRUE(expression(u"vesk").same(*find_module(String(u"vesk"))));
  // The callbacks are not visible to the code.
  EXPECT_EQ(message_of(run(u"return vesk_store_result")), "name 'vesk_store_result' is not defined");
}

TEST(EvaluationTest, EmptyCodeGivesNone) {
  for (const char16_t* code : {u"", u"\n\n", u"   \n\t", u"# only a comment"}) {
    const Any result = run(code);
    EXPECT_TRUE(result.is_none()) << display(result).toUTF8();
  }
}

TEST(EvaluationTest, OutLocalsKeysMustBeIdentifiers) {
  List_Generic touched;
  const Any locals = variables({{u"touched", touched}});
  // "\uFB01" is read by Python as "fi"; __debug__ cannot be assigned.
  for (const char16_t* key : {u"not valid", u"class", u"x)\nimport os\n(", u"1x", u"\uFB01", u"\uFB01x", u"__debug__"}) {
    HashMap_Generic out(Type::of(String::getClass()), Type::untyped());
    out.put(String(key), Integer(1));
    const std::string message = message_of(run(u"touched.append(1)", locals, {}, out));
    EXPECT_EQ(message, "The outLocals key '" + String(key).toUTF8() + "' is not a Python identifier.");
  }
  // An empty list confirms that the code never ran for any refused key.
  EXPECT_EQ(touched.size(), 0U);
  EXPECT_FALSE(python_error_pending());
}

TEST(EvaluationTest, MapKeysMustBeTexts) {
  HashMap_Generic untyped;
  untyped.put(Integer(1), Integer(2));
  // The same message comes for a non-text key in locals, in globals and in outLocals.
  EXPECT_EQ(message_of(run(u"return 1", untyped)), "Variable names must be texts, got: 1.");
  EXPECT_EQ(message_of(expression(u"1", {}, untyped)), "Variable names must be texts, got: 1.");
  EXPECT_EQ(message_of(run(u"return 1", {}, {}, untyped)), "Variable names must be texts, got: 1.");
  EXPECT_FALSE(python_error_pending());
}

TEST(EvaluationTest, ValuesThatDoNotConvertAreLeftOut) {
  // Month 13 cannot become a datetime.date.
  const Any locals = variables({{u"bad", Date(2024, 13, 1)}, {u"good", Integer(1)}});
  EXPECT_EQ(integer_of(expression(u"good", locals)), 1);
  // A value that fails to convert is left out of the variables alone, so only its name is
  // undefined and the evaluation itself still runs.
  EXPECT_EQ(message_of(expression(u"bad", locals)), "name 'bad' is not defined");
  EXPECT_FALSE(python_error_pending());
}

TEST(EvaluationTest, HostThreadsEvaluateConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own values t*100+i, so a result taken from another thread would be
    // wrong. Four threads of 50 give 200.
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 50; ++i) {
        const Any value = evaluate_expr(String(u"a * 2"), variables({{u"a", Integer(t * 100 + i)}}), None());
        if (auto integer = Integer::cast(value); integer && integer->value() == (t * 100 + i) * 2) ++right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 200);
}

}  // namespace
}  // namespace vesk::python
