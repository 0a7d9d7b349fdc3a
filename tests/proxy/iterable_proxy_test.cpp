/*
 * Checks how Python iterables reached through from_python behave as host iterables. A generator
 * yields its items and then stop markers, a frozenset restarts on each iter() while one iterator
 * stays exhausted, and exceptions from iteration, from __iter__ or from a non-iterator result come
 * back as Error values. The drain helper steps an iterator until it returns an Error,
 * StopIteration included, and keeps that final value in its list. Membership is checked to use
 * only __contains__. Dropping a host iterator is checked to release one reference on its Python
 * iterator and none on the set.
 */
#include <gtest/gtest.h>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::host_value_of;
using testing::message_of;
using testing::python_run;

// The items an iterator gives up to its end marker (or an Error, which
// ends the list too).
std::vector<Any> drain(const Any& iterator) {
  std::vector<Any> items;
  auto stepper = I_Iterator_Generic::cast(iterator);
  // A value that is not an iterator gives a one-item list holding an Error, so callers see no
  // items.
  if (!stepper) return {Error(String(u"not an iterator"))};
  // The guard caps the list at 100 entries, so an iterator that never ends still returns.
  for (int guard = 0; guard < 100; ++guard) {
    Any item = stepper->next();
    items.push_back(item);
    // The ending value is pushed before the break, so n items ending normally give n + 1 entries:
    // the three-item generator gives 4.
    if (Error::cast(item)) break;
  }
  return items;
}

TEST(IterableProxyTest, AGeneratorYieldsItsItemsThenStopsForGood) {
  const auto generator = I_Iterable_Generic::cast(host_value_of("(i for i in (1, 2, 3))"));
  ASSERT_TRUE(generator);
  const std::vector<Any> items = drain(generator->iter());
  ASSERT_EQ(items.size(), 4U);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(Integer::cast(items[i])->value(), i + 1);
  EXPECT_TRUE(StopIteration::cast(items[3]));
  // A second iteration of a one-shot iterable ends at once.
  EXPECT_TRUE(StopIteration::cast(I_Iterator_Generic::cast(generator->iter())->next()));
}

TEST(IterableProxyTest, AContainerRestartsAndAnIteratorStaysExhausted) {
  const auto frozen = I_Iterable_Generic::cast(host_value_of("frozenset({7})"));
  ASSERT_TRUE(frozen);
  // Each iter() on the frozenset starts afresh: its one item plus the stop marker, 2 entries per
  // round.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(drain(frozen->iter()).size(), 2U);
  const auto iterator = I_Iterator_Generic::cast(frozen->iter());
  // After its single item, this iterator answers StopIteration on every further next().
  iterator->next();
  for (int round = 0; round < 3; ++round) EXPECT_TRUE(StopIteration::cast(iterator->next()));
}

TEST(IterableProxyTest, PythonExceptionsBecomeErrors) {
  gil_guard gil;
  py_ref failing = python_run(R"(
def failing():
    yield 1
    raise ValueError('broken after one')
value = failing()
)",
                              "value");
  const std::vector<Any> items = drain(I_Iterable_Generic::cast(from_python(failing.get()))->iter());
  // The yielded 1, then the ValueError turned into an Error carrying its message.
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(Integer::cast(items[0])->value(), 1);
  EXPECT_EQ(message_of(items[1]), "broken after one");
  // The exception has been taken into the Error, leaving none pending in the interpreter.
  EXPECT_FALSE(PyErr_Occurred());

  // __iter__ raising: its exception, and no iterator.
  py_ref refusing = python_run(R"(
class Refusing:
    def __iter__(self): raise KeyError('no')
value = Refusing()
)",
                               "value");
  const Any proxy = from_python(refusing.get());
  // The object still becomes an iterable proxy; the failure shows only when iter() is called.
  EXPECT_EQ(raw_class_of(proxy).name(), u"PythonProxyIterable");
  // KeyError's str() quotes its argument, hence 'no' with quotes.
  EXPECT_EQ(message_of(I_Iterable_Generic::cast(proxy)->iter()), "'no'");

  // __iter__ answering something that cannot be stepped.
  py_ref odd = python_run(R"(
class Odd:
    def __iter__(self): return [1]
value = Odd()
)",
                          "value");
  EXPECT_EQ(message_of(I_Iterable_Generic::cast(from_python(odd.get()))->iter()), "Invalid object.");
}

TEST(IterableProxyTest, MembershipAsksContainsWithoutFallingBackToIteration) {
  const auto frozen = I_Iterable_Generic::cast(host_value_of("frozenset({1, 2})"));
  EXPECT_TRUE(Boolean::cast(force(frozen->contains(Integer(2))))->value());
  EXPECT_FALSE(Boolean::cast(force(frozen->contains(Integer(5))))->value());
  const Any generator = host_value_of("(i for i in range(3))");
  // A generator has no __contains__, and contains() reports the missing method instead of
  // iterating to search.
  const std::string message = message_of(force(I_Iterable_Generic::cast(generator)->contains(Integer(1))));
  // Checking for the prefix at position 0 skips the generator's repr, which includes an address.
  EXPECT_EQ(message.rfind("The method is missing: __contains__, target object: <generator object", 0), 0U)
      << message;
}

TEST(IterableProxyTest, DroppingAnIteratorReleasesOnlyItsPythonIterator) {
  gil_guard gil;
  py_ref set = python_run("value = frozenset({1, 2})", "value");
  const Any iterable = from_python(set.get());
  Any iterator = I_Iterable_Generic::cast(iterable)->iter();
  // steal adopts the reference to_python hands back, so iterator_count includes the proxy's own
  // hold.
  py_ref python_iterator = py_ref::steal(to_python(iterator));
  ASSERT_TRUE(python_iterator);
  const Py_ssize_t iterator_count = Py_REFCNT(python_iterator.get());
  const Py_ssize_t set_count = Py_REFCNT(set.get());
  // Dropping the proxy takes away exactly its one reference on the Python iterator; the set's
  // count must not move.
  iterator.reset();
  EXPECT_EQ(Py_REFCNT(python_iterator.get()), iterator_count - 1);
  EXPECT_EQ(Py_REFCNT(set.get()), set_count);
}

}  // namespace
}  // namespace vesk::python
