#include <gtest/gtest.h>

#include <string>

#include "language/code_cache.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

// A code object standing in for a compiled program.
py_ref some_code() { return py_ref::steal(Py_CompileString("0", "<string>", Py_eval_input)); }

TEST(CodeCacheTest, BoundedByTotalTextSize) {
  gil_guard gil;
  code_cache cache(1000, 1600);  // keys of at most 100 bytes are kept
  int compiled = 0;
  auto compile = [&] {
    ++compiled;
    return some_code();
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.get(std::to_string(i) + std::string(90, 'x'), compile));
    EXPECT_LE(cache.bytes(), 1600U);
  }
  EXPECT_EQ(cache.size(), 1600U / 92);
  // The newest are kept, the oldest were dropped.
  compiled = 0;
  cache.get("39" + std::string(90, 'x'), compile);
  EXPECT_EQ(compiled, 0);
  cache.get("0" + std::string(90, 'x'), compile);
  EXPECT_EQ(compiled, 1);
  // A program too large for its share is compiled every time.
  compiled = 0;
  const std::string large(101, 'y');
  cache.get(large, compile);
  cache.get(large, compile);
  EXPECT_EQ(compiled, 2);
  EXPECT_LE(cache.bytes(), 1600U);
}

TEST(CodeCacheTest, EvaluationsKeepNoMoreThanTheBudget) {
  const std::size_t budget = std::size_t{64} << 20;
  // Distinct programs of a million characters each.
  for (int i = 0; i < 40; ++i) {
    const std::u16string code = u"len('" + std::u16string(1'000'000, char16_t(u'a' + i % 26)) + u"') + " +
                                String(Integer(i).toString()).str();
    const Any length = evaluate_expr(String(code), None(), None());
    ASSERT_EQ(display(length).toUTF8(), std::to_string(1'000'000 + i));
  }
  EXPECT_LE(evaluation_code_cache().bytes(), budget);
  // One program beyond its share of the budget is not kept at all.
  const std::size_t before = evaluation_code_cache().bytes();
  const Any length = evaluate_expr(String(u"len('" + std::u16string(3'000'000, u'z') + u"')"), None(), None());
  EXPECT_EQ(display(length).toUTF8(), "3000000");
  EXPECT_LE(evaluation_code_cache().bytes(), before);
}

}  // namespace
}  // namespace vesk::python
