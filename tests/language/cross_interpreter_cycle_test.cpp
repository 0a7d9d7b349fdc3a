#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "language/interpreter_python.hpp"
#include "support/forked_case.hpp"
#include "support/interpreter_test_support.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::call;

Any with_pair(const Any& interpreter, const char16_t* code, const Any& o, const Any& other) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"o"), o);
  locals.put(String(u"other"), other);
  return call(interpreter, "evaluate", {String(code), locals, Any(), Any()});
}

// Makes `count` cycles A's object -> B's proxy -> B's object -> A's proxy
// -> A's object and closes A, then B unless `keep_b`: closing frees them.
// (No collector sees such a cycle while both are open: each interpreter's
// collector traverses only its own objects.) B, when kept, goes to `kept`.
int cycles_then_close(int count, bool keep_b, Any& kept) {
  const Any a = force(interpreter_python_class().create({}));
  const Any b = force(interpreter_python_class().create({}));
  if (Error::cast(a) || Error::cast(b)) return 1;
  for (const Any& interpreter : {a, b}) {
    if (Error::cast(call(interpreter, "evaluate", {String(u"import builtins\nclass O: pass\nbuiltins.O = O\n"), Any(),
                                                   Any(), Any()}))) {
      return 2;
    }
  }
  for (int i = 0; i < count; ++i) {
    const Any of_a = call(a, "evaluate_expr", {String(u"O()"), Any(), Any()});
    const Any of_b = call(b, "evaluate_expr", {String(u"O()"), Any(), Any()});
    if (Error::cast(with_pair(b, u"o.other = other", of_b, of_a)) ||
        Error::cast(with_pair(a, u"o.other = other", of_a, of_b))) {
      return 3;
    }
  }
  if (Error::cast(call(a, "close", {}))) return 4;
  if (keep_b) {
    // B lets go of what A's objects held once it runs again.
    if (Error::cast(call(b, "evaluate", {String(u"import gc\ngc.collect()\n"), Any(), Any(), Any()}))) return 5;
    kept = b;
    return 0;
  }
  return Error::cast(call(b, "close", {})) ? 6 : 0;
}

TEST(CrossInterpreterCycleTest, ClosingAnInterpreterFreesCyclesThroughIt) {
  for (const bool keep_b : {false, true}) {
    const auto outcome = testing::run_forked(
        [keep_b] {
          // One round first, so that caches made on first use are counted out.
          Any kept;
          if (const int failed = cycles_then_close(1, keep_b, kept)) return failed;
          kept = Any();
          const std::int64_t before = live_object_count();
          if (const int failed = cycles_then_close(300, keep_b, kept)) return failed;
          const std::int64_t left = live_object_count() - before;
          if (left > 20) return std::fprintf(stderr, "host objects left: %lld\n", static_cast<long long>(left)), 7;
          return 0;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(outcome.finished) << "timed out, keep_b " << keep_b;
    EXPECT_EQ(outcome.status, 0) << "keep_b " << keep_b;
  }
}

}  // namespace
}  // namespace vesk::python
