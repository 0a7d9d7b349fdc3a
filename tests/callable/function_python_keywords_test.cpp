/*
 * Checks that calling Python functions with keyword arguments binds the same way wherever the call
 * starts. One test runs in a forked child. It defines four functions in interpreter A and hands
 * them to interpreter B through a builtins attribute. For each expression it then evaluates one
 * outcome snippet in A, in B and in the main interpreter, and compares the three texts. The other
 * test calls the functions from host code through invokeNamed with name/value pairs, and looks for
 * Python's own results or TypeError messages in what comes back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "language/evaluation.hpp"
#include "language/interpreter_python.hpp"
#include "support/forked_case.hpp"
#include "support/interpreter_test_support.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::call;
using testing::message_of;
using testing::text_of;

// Together the functions cover each parameter kind: positional-or-keyword with and without
// defaults, *args, keyword-only with and without a default, **rest, and positional-only. Storing
// the dict in builtins makes it visible to later code in that interpreter without passing globals.
constexpr const char16_t* k_functions =
    u"import builtins\n"
    u"def kw(a, b=2, *args, c, d=4, **rest): return (a, b, args, c, d, sorted(rest.items()))\n"
    u"def simple(a, b=2): return (a, b)\n"
    u"def only(*, x): return x\n"
    u"def positional(a, /, b): return (a, b)\n"
    u"builtins.functions = {'kw': kw, 'simple': simple, 'only': only, 'positional': positional}\n";

// The call's result or exception as text, the same code in every
// interpreter.
constexpr const char16_t* k_outcome =
    u"try:\n"
    u"    return repr(eval(expression, dict(functions)))\n"
    u"except Exception as e:\n"
    u"    return type(e).__name__ + ': ' + str(e)\n";

// The first nine expressions bind and the last six each raise TypeError, so the comparison covers
// error messages as well as results. For example, simple(1, a=2) gives a two values and kw(1)
// lacks the keyword-only c.
constexpr const char16_t* k_expressions[] = {
    u"simple(a=1)",         u"simple(1, b=3)",           u"simple(b=3, a=1)",      u"kw(1, c=3)",
    u"kw(a=1, c=3, z=9)",   u"kw(1, 2, 3, 4, c=5, y=6)", u"kw(1, **{'c': 0})",     u"only(x=1)",
    u"positional(1, b=2)",  u"simple(1, a=2)",           u"simple(q=1)",           u"kw(1)",
    u"positional(a=1, b=2)", u"only(1)",                 u"simple(**{'': 1})",
};

// A's functions called with keywords from B and from the main interpreter
// behave as when A calls them.
TEST(FunctionPythonKeywordsTest, KeywordCallsFromOtherInterpretersBindAsPythonDoes) {
  // The body runs through run_forked with a 120-second limit. Its return value is checked as
  // outcome.status, and a timeout shows as finished being false.
  const auto outcome = testing::run_forked(
      [] {
        const Any a = force(interpreter_python_class().create({}));
        const Any b = force(interpreter_python_class().create({}));
        // Each failing stage returns its own status (1 to 4), so a nonzero status tells which step
        // went wrong.
        if (Error::cast(a) || Error::cast(b)) return 1;
        if (Error::cast(call(a, "evaluate", {String(k_functions), Any(), Any(), Any()}))) return 2;
        // This is A's dict as a host value, and it is passed to B and to the main interpreter, so
        // all three call A's function objects.
        const Any functions = call(a, "evaluate_expr", {String(u"functions"), Any(), Any()});
        // B receives A's dict as the local f and stores it in its own builtins.
        if (Error::cast(call(b, "evaluate", {String(u"import builtins\nbuiltins.functions = f\n"), [&] {
                                                 HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
                                                 locals.put(String(u"f"), functions);
                                                 return Any(locals);
                                               }(), Any(), Any()}))) {
          return 3;
        }
        for (const char16_t* expression : k_expressions) {
          HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
          locals.put(String(u"expression"), String(expression));
          locals.put(String(u"functions"), functions);
          // Every interpreter evaluates the same snippet with the same locals, so the only thing
          // that differs is where the call starts.
          const std::string in_a = text_of(call(a, "evaluate", {String(k_outcome), locals, Any(), Any()}));
          const std::string in_b = text_of(call(b, "evaluate", {String(k_outcome), locals, Any(), Any()}));
          // The main interpreter is reached through the free evaluate, with None in the places
          // where A and B get an empty Any.
          const std::string in_main = text_of(evaluate(String(k_outcome), locals, None(), None()));
          // A's text is the reference; on any difference all three texts go to stderr before the
          // child fails.
          if (in_b != in_a || in_main != in_a) {
            std::fprintf(stderr, "%s\n  A    %s\n  B    %s\n  main %s\n", String(expression).toUTF8().c_str(),
                         in_a.c_str(), in_b.c_str(), in_main.c_str());
            return 4;
          }
        }
        return 0;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(outcome.finished) << "timed out";
  EXPECT_EQ(outcome.status, 0);
}

// Host code calling a FunctionPython by names gets Python's binding too:
// **kwargs take unknown names, and a name the function does not take is
// Python's TypeError.
TEST(FunctionPythonKeywordsTest, HostNamedCallsBindAsPythonDoes) {
  // Defines the functions in the main interpreter and publishes them under builtins names, so the
  // evaluate_expr calls below find them with no locals.
  const Any defined = evaluate(String(u"import builtins\n"
                                      u"def kw(a, b=2, *args, c, **rest):\n"
                                      u"    return repr((a, b, args, c, sorted(rest.items())))\n"
                                      u"def simple(a, b=2): return repr((a, b))\n"
                                      u"builtins.kw_for_test, builtins.simple_for_test = kw, simple\n"),
                               None(), None(), None());
  ASSERT_FALSE(Error::cast(defined)) << message_of(defined);
  const auto kw = I_Invokable_Generic::cast(Any(evaluate_expr(String(u"kw_for_test"), None(), None())));
  const auto simple = I_Invokable_Generic::cast(Any(evaluate_expr(String(u"simple_for_test"), None(), None())));
  ASSERT_TRUE(kw && simple);
  // Each case holds the function, the name/value pairs in call order, and text that must appear in
  // the result. In the first case, z lands in **rest and b keeps its default 2.
  const struct {
    const I_Invokable_Generic* function;
    std::vector<std::pair<String, Any>> named;
    const char* expected;
  } cases[] = {
      {&*kw, {{String(u"a"), Integer(1)}, {String(u"c"), Integer(3)}, {String(u"z"), Integer(9)}},
       "(1, 2, (), 3, [('z', 9)])"},
      {&*simple, {{String(u"b"), Integer(5)}, {String(u"a"), Integer(1)}}, "(1, 5)"},
      {&*simple, {{String(u"q"), Integer(1)}}, "simple() got an unexpected keyword argument 'q'"},
      {&*kw, {{String(u"a"), Integer(1)}}, "kw() missing 1 required keyword-only argument: 'c'"},
  };
  // force resolves the result before it is read. An Error is read by its message and anything else
  // as text; the case needs only to find the expected text inside it.
  for (const auto& c : cases) {
    const Any result = force(c.function->invokeNamed(c.named));
    const std::string seen = Error::cast(result) ? message_of(result) : text_of(result);
    EXPECT_NE(seen.find(c.expected), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace vesk::python
