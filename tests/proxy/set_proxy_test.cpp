/*
 * Tests a host mutable set proxy over the Python set {1, 2}, made fresh in SetUp for each test.
 * Each operation changes that set, which python_side reads back as a sorted list so the repr does
 * not depend on set order. Boolean answers go through flag, and Python errors such as unhashable
 * values come back as host Errors.
 */
#include <gtest/gtest.h>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::python_run;
using testing::repr_of;

class SetProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gil_guard gil;
    object_ = python_run("value = {1, 2}", "value");
    auto set = I_MutableSet_Generic::cast(from_python(object_.get()));
    ASSERT_TRUE(set);
    set_ = *set;
  }
  void TearDown() override {
    gil_guard gil;
    // The proxy is dropped before the Python object it wraps, both under the lock.
    set_.reset();
    object_.reset();
  }
  std::string python_side() {
    gil_guard gil;
    py_ref sorted = py_ref::steal(PySequence_List(object_.get()));
    PyList_Sort(sorted.get());
    return repr_of(sorted.get());
  }
  bool flag(const Any& value) {
    auto result = Boolean::cast(force(value));
    EXPECT_TRUE(result) << message_of(value);
    return result && result->value();
  }

  py_ref object_;
  std::optional<I_MutableSet_Generic> set_;
};

TEST_F(SetProxyTest, InsertTellsWhetherTheValueWasNew) {
  EXPECT_TRUE(flag(set_->insert(Integer(3))));
  EXPECT_FALSE(flag(set_->insert(Integer(2))));
  EXPECT_EQ(display(force(set_->length())), u"3");
  // Inserting an unhashable list answers an Error, while remove answers false for the same value.
  EXPECT_EQ(message_of(force(set_->insert(testing::host_value_of("[]")))), "unhashable type: 'list'");
}

TEST_F(SetProxyTest, RemoveIsFalseForAbsentOrUnhashableValues) {
  EXPECT_TRUE(flag(set_->remove(Integer(2))));
  EXPECT_FALSE(flag(set_->remove(Integer(9))));
  // The unhashable value gives false, and no Python exception is left pending.
  EXPECT_FALSE(flag(set_->remove(testing::host_value_of("[]"))));
  EXPECT_EQ(python_side(), "[1]");
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(SetProxyTest, ExtendAddsEachElementUntilOneFails) {
  EXPECT_TRUE(force(set_->extend(List_Generic(Type::untyped(), {Integer(3), Integer(4), Integer(4)}))).is_none());
  EXPECT_EQ(python_side(), "[1, 2, 3, 4]");
  // Extend adds 5, fails on the list and stops, so 6 is never added.
  const Any failed = force(set_->extend(List_Generic(Type::untyped(), {Integer(5), testing::host_value_of("[]"), Integer(6)})));
  EXPECT_EQ(message_of(failed), "unhashable type: 'list'");
  EXPECT_EQ(python_side(), "[1, 2, 3, 4, 5]");
}

TEST_F(SetProxyTest, ClearEmptiesAndIterationAndMembershipComeFromTheIterable) {
  EXPECT_TRUE(flag(set_->contains(Integer(1))));
  EXPECT_TRUE(force(set_->clear()).is_none());
  EXPECT_EQ(display(force(set_->length())), u"0");
  // After clear, the first next already yields StopIteration.
  EXPECT_TRUE(StopIteration::cast(I_Iterator_Generic::cast(set_->iter())->next()));
}

}  // namespace
}  // namespace vesk::python
