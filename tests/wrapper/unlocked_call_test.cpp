// A host function or method marked blocking runs without the interpreter
// lock when Python calls it, in every call form, and can still enter
// Python from inside; an unmarked one runs with the lock.
#include <gtest/gtest.h>

#include <string>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;
using testing::variables;

// Says whether the interpreter lock was held, and doubles x in Python.
Any probe(std::int64_t x) {
  const bool held = PyGILState_Check() != 0;
  const Any doubled = evaluate_expr(String(u"x * 2"), variables({{u"x", Integer(x)}}), None());
  return String::fromUTF8(std::string(held ? "held " : "free ") + display(doubled).toUTF8());
}

I_Invokable_Generic probe_function(bool blocking) {
  return method_builder_base("probe").assign_func(probe).signature("x").blocking(blocking).function();
}

Class_Generic probe_class(bool blocking) {
  return *Class_Generic::cast(
      class_builder_base(blocking ? "BlockingProbe" : "Probe")
          .add_entry(entry_methods, method_builder_base("probe")
                                        .assign_func([](const Any& /*self*/, std::int64_t x) { return probe(x); })
                                        .signature("x")
                                        .blocking(blocking))
          .add_entry(entry_module, "app.probes")
          .defclass_impl());
}

Any probe_object(bool blocking) {
  static const Class_Generic marked = probe_class(true);
  static const Class_Generic unmarked = probe_class(false);
  return (blocking ? marked : unmarked).create();
}

TEST(UnlockedCallTest, MarkedFunctionsAndMethodsRunWithoutTheInterpreterLock) {
  struct call_case {
    const char16_t* program;
    bool blocking;
    const char* expected;
  };
  const call_case cases[] = {
      {u"return f(4)", true, "free 8"},
      {u"return f(x=4)", true, "free 8"},
      {u"return c.probe(4)", true, "free 8"},
      {u"return f(4)", false, "held 8"},
      {u"return f(x=4)", false, "held 8"},
      {u"return c.probe(4)", false, "held 8"},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(String(c.program).toUTF8() + (c.blocking ? " (marked)" : " (unmarked)"));
    const Any result = evaluate(String(c.program),
                                variables({{u"f", probe_function(c.blocking)}, {u"c", probe_object(c.blocking)}}),
                                None(), None());
    EXPECT_EQ(text_of(result), c.expected);
  }
}

}  // namespace
}  // namespace vesk::python
