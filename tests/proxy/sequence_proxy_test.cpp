/*
 * Tests that a host sequence proxy built over a Python object hands each operation to that object:
 * indexing, removal, search, insertion, iteration and bulk integer reads. Each test builds its
 * Python value with proxy_of, which keeps the object in the fixture so python_side can compare its
 * repr after the proxy has changed it. Failures come back as host Error values carrying Python's
 * own messages, and the interpreter lock is taken around each direct Python access.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::python_run;
using testing::repr_of;

// A sequence proxy over a Python list or tuple the test can still see.
class SequenceProxyTest : public ::testing::Test {
 protected:
  // Runs the expression as "value = ..." and keeps the result in object_, replacing the object
  // from any earlier call, so python_side reports on the latest proxy when a loop builds one per
  // case.
  I_MutableSequence_Generic proxy_of(const char* expression) {
    gil_guard gil;
    object_ = python_run((std::string("value = ") + expression).c_str(), "value");
    auto sequence = I_MutableSequence_Generic::cast(from_python(object_.get()));
    EXPECT_TRUE(sequence) << expression;
    return *sequence;
  }
  // Releases the Python reference while holding the interpreter lock, which dropping a Python
  // reference needs.
  void TearDown() override {
    gil_guard gil;
    object_.reset();
  }
  std::string python_side() {
    gil_guard gil;
    return repr_of(object_.get());
  }
  // Forces the value before displaying it, so results of proxy calls compare as UTF-8 text.
  static std::string shown(const Any& value) { return display(force(value)).toUTF8(); }

  py_ref object_;
};

TEST_F(SequenceProxyTest, IndexesAreHandedToPython) {
  const auto list = proxy_of("[10, 20, 30]");
  EXPECT_EQ(shown(list.at(-1)), "30");
  // Index 3 is past the end of three elements, so the result is an Error carrying Python's
  // IndexError message.
  EXPECT_EQ(message_of(force(list.at(3))), "list index out of range");
  // atOr gives the fallback only when the index is out of range; in range it gives the element.
  EXPECT_EQ(shown(list.atOr(3, Integer(0))), "0");
  EXPECT_EQ(shown(list.atOr(1, Integer(0))), "20");
  EXPECT_EQ(shown(list.length()), "3");
  // pop(-1) both answers 30 and shrinks the Python list itself, as python_side shows.
  EXPECT_EQ(shown(list.pop(-1)), "30");
  EXPECT_EQ(python_side(), "[10, 20]");
}

TEST_F(SequenceProxyTest, RemoveAtDeletesCountElementsAndStopsAtTheFirstFailure) {
  struct removal {
    std::int64_t index, count;
    std::string left, error;
  };
  // From index 2 with count 2 the first deletion takes 30, and the second fails at index 2 of the
  // now two-element list, so [10, 20] stays with that error; count 0 changes nothing.
  const removal cases[] = {
      {0, 2, "[30]", ""},
      {0, 0, "[10, 20, 30]", ""},
      {2, 2, "[10, 20]", "list assignment index out of range"},
  };
  for (const removal& c : cases) {
    const auto list = proxy_of("[10, 20, 30]");
    const Any result = force(list.removeAt(c.index, c.count));
    if (c.error.empty()) {
      EXPECT_TRUE(result.is_none()) << message_of(result);
    } else {
      EXPECT_EQ(message_of(result), c.error);
    }
    EXPECT_EQ(python_side(), c.left) << c.index << "," << c.count;
  }
}

TEST_F(SequenceProxyTest, RemoveOneAndIndexOf) {
  const auto list = proxy_of("[10, 20, 20]");
  // removeOne deletes only the first equal element, so one 20 stays.
  EXPECT_TRUE(Boolean::cast(force(list.removeOne(Integer(20))))->value());
  EXPECT_EQ(python_side(), "[10, 20]");
  EXPECT_FALSE(Boolean::cast(force(list.removeOne(Integer(99))))->value());

  EXPECT_EQ(shown(list.indexOf(Integer(20))), "1");
  EXPECT_EQ(shown(list.indexOf(Integer(99))), "-1");
  // Starting at 1 skips index 0, where the only 10 is, so the search answers -1.
  EXPECT_EQ(shown(list.indexOf(Integer(10), 1)), "-1");
  // The start is a 32-bit integer; the host call checks it.
  auto index_of = method_of(list, method_ident_untyped::literal("indexOf"));
  ASSERT_TRUE(index_of);
  // 2147483648 is one past the largest 32-bit integer, so the host call rejects it with an
  // overflow Error, and no Python exception may be left pending afterwards.
  EXPECT_EQ(message_of(index_of->invokeWith({list, Integer(20), Integer(2147483648)})),
            "Integer overflow on cast 2147483648 to int");
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(SequenceProxyTest, InsertionAppendAndExtend) {
  const auto list = proxy_of("[1]");
  EXPECT_TRUE(force(list.appendAt(0, Integer(0))).is_none());
  // Traced: [1] becomes [0, 1], then index 99 past the end appends 9, append adds 10, set replaces
  // index 1 with 'one', and extend adds 1 and 2.
  EXPECT_TRUE(force(list.appendAt(99, Integer(9))).is_none());  // beyond the end: appended
  EXPECT_TRUE(force(list.append(Integer(10))).is_none());
  EXPECT_TRUE(force(list.set(1, String(u"one"))).is_none());
  EXPECT_TRUE(force(list.extend(List_Generic(Type::untyped(), {Integer(1), Integer(2)}))).is_none());
  EXPECT_EQ(python_side(), "[0, 'one', 9, 10, 1, 2]");
  EXPECT_TRUE(Boolean::cast(force(list.contains(Integer(9))))->value());
  EXPECT_TRUE(force(list.clear()).is_none());
  EXPECT_EQ(python_side(), "[]");
}

TEST_F(SequenceProxyTest, ATupleReadsButDoesNotChange) {
  const auto tuple = proxy_of("(10, 20)");
  EXPECT_EQ(shown(tuple.at(-2)), "10");
  EXPECT_EQ(shown(tuple.length()), "2");
  EXPECT_EQ(shown(tuple.indexOf(Integer(20))), "1");
  EXPECT_TRUE(Boolean::cast(force(tuple.contains(Integer(10))))->value());
  // A tuple has no append, so the call answers an Error naming the missing method and the tuple
  // stays as it was.
  EXPECT_EQ(message_of(force(tuple.append(Integer(1)))),
            "The method is missing: append, target object: (10, 20).");
  EXPECT_EQ(python_side(), "(10, 20)");
}

// Lists and tuples are read in place; other sequences answer through their
// own __getitem__, errors included, as Python indexing would.
TEST_F(SequenceProxyTest, IndexingFollowsPythonForEveryKindOfSequence) {
  const auto tuple = proxy_of("(10, 20)");
  EXPECT_EQ(message_of(force(tuple.at(-3))), "tuple index out of range");
  EXPECT_EQ(shown(tuple.at(1)), "20");
  // Doubles gives i * 2 for any i under 3, negatives included, so at(-4) answers -8: the index
  // reaches __getitem__ unchanged. Index 5 evaluates [][5], whose list IndexError message is
  // passed back.
  const auto custom = proxy_of(
      "type('Doubles', (), {'__getitem__': lambda self, i: i * 2 if i < 3 else [][i], '__len__': lambda self: 3})()");
  EXPECT_EQ(shown(custom.at(-4)), "-8");
  EXPECT_EQ(message_of(force(custom.at(5))), "list index out of range");
  const auto nested = proxy_of("[[1, 2], 'text']");
  // The inner list converts to a sequence proxy of its own.
  EXPECT_EQ(shown(force(I_Sequence_Generic::cast(force(nested.at(0)))->at(1))), "2");
  EXPECT_EQ(shown(nested.at(1)), "text");
}

// Iterating a sequence proxy runs Python's own iterator of the object.
TEST_F(SequenceProxyTest, IterationUsesThePythonIterator) {
  // __getitem__ always answers 0 and __len__ 1, so "135" can only come from __iter__.
  const auto custom = proxy_of(
      "type('Odd', (), {'__getitem__': lambda self, i: 0, '__len__': lambda self: 1,"
      " '__iter__': lambda self: iter([1, 3, 5])})()");
  const auto stepper = I_Iterator_Generic::cast(force(custom.iter()));
  ASSERT_TRUE(stepper);
  std::string seen;
  // The loop ends at the first item that is a StopIteration value.
  for (Any item = stepper->next(); !StopIteration::cast(item); item = stepper->next()) seen += shown(item);
  EXPECT_EQ(seen, "135");
}

// The bulk read gives every item as at() would, for each kind of sequence,
// and stops at the first item that is no integer, with the ones before it.
TEST_F(SequenceProxyTest, IntegersAreReadWholeOrUpToTheFirstOtherItem) {
  struct case_row {
    const char* sequence;
    std::vector<std::int64_t> items;
    const char* failure;  // the Error's message, or null
  };
  // True becomes a host Boolean, so reading stops after 7 before the int subclass; 2**64 does not
  // fit 64 bits; range is neither list nor tuple yet reads 3, 4, 5; the generator yields 2 and 1,
  // then divides by zero, so its Python message comes back after both were stored.
  const std::vector<case_row> cases = {
      {"[0, -1, 2**62, -2**63, 2**63 - 1]", {0, -1, std::int64_t{1} << 62, INT64_MIN, INT64_MAX}, nullptr},
      {"(7, True, type('I', (int,), {})(5))", {7}, "Types mismatch: expected Integer, got vesk.Boolean."},
      {"[1, 2**64, 3]", {1}, "int too big to convert"},
      {"[1, 'two']", {1}, "Types mismatch: expected Integer, got vesk.String."},
      {"[]", {}, nullptr},
      {"range(3, 6)", {3, 4, 5}, nullptr},
      {"type('Gen', (), {'__getitem__': lambda s, i: 0, '__len__': lambda s: 2,"
       " '__iter__': lambda s: (2 // n for n in (1, 2, 0))})()",
       {2, 1},
       "integer division or modulo by zero"},
  };
  for (const case_row& row : cases) {
    const auto sequence = proxy_of(row.sequence);
    // The -99 already in the vector shows that readIntegers appends rather than replacing what is
    // there.
    std::vector<std::int64_t> items{-99};
    const Any failure = sequence.readIntegers(items);
    std::vector<std::int64_t> expected{-99};
    expected.insert(expected.end(), row.items.begin(), row.items.end());
    EXPECT_EQ(items, expected) << row.sequence;
    if (row.failure) {
      EXPECT_EQ(message_of(failure), row.failure) << row.sequence;
    } else {
      EXPECT_TRUE(failure.is_none()) << row.sequence << ": " << message_of(failure);
    }
  }
  // An int subclass reads as the Integer it converts to.
  std::vector<std::int64_t> items;
  // Here the int subclass reads as 5, unlike the bool above.
  EXPECT_TRUE(proxy_of("[type('I', (int,), {})(5), 6]").readIntegers(items).is_none());
  EXPECT_EQ(items, (std::vector<std::int64_t>{5, 6}));
}

}  // namespace
}  // namespace vesk::python
