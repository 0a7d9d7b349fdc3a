#include <gtest/gtest.h>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

TEST(EvaluationTest, ExceptionsBecomeErrors) {
  EXPECT_EQ(message_of(evaluate(String(u"raise ValueError('bad')"), None(), None(), None())), "bad");
}

}  // namespace
}  // namespace vesk::python
