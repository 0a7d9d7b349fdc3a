/*
 * Checks a mutable map proxy over a Python dict: reads, get with defaults, writes, iteration, key
 * snapshots, and members invoked on the wrong receiver. The MappingProxyTest fixture builds the
 * dict in SetUp, keeps both the Python reference and the proxy, and releases them in TearDown
 * under the interpreter lock, proxy first. python_side reads the dict back through its repr,
 * confirming that a change made through the proxy reached Python. MappingViewTest checks that a
 * dict subclass whose keys() raises partway gives an Error rather than a shortened list.
 */
#include <gtest/gtest.h>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::python_run;
using testing::repr_of;

// A mapping proxy over a dictionary the test can still see from Python.
class MappingProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gil_guard gil;
    // One value is None, so get() can show an absent key apart from a present None.
    dict_ = python_run("value = {'a': 1, 'b': 2, 'n': None}", "value");
    ASSERT_TRUE(dict_);
    auto map = I_MutableMap_Generic::cast(from_python(dict_.get()));
    ASSERT_TRUE(map);
    map_ = *map;
  }
  void TearDown() override {
    gil_guard gil;
    // The proxy is dropped before the dict reference, both with the lock held, since each release
    // touches Python objects.
    map_.reset();
    dict_.reset();
  }
  std::string python_side() {
    gil_guard gil;
    return repr_of(dict_.get());
  }
  // display shows host values without Python quoting, so keys appear as [a, b, n].
  static std::string shown(const Any& value) { return display(force(value)).toUTF8(); }

  py_ref dict_;
  std::optional<I_MutableMap_Generic> map_;
};

TEST_F(MappingProxyTest, ReadsGoToTheDictionary) {
  EXPECT_EQ(shown(map_->length()), "3");
  EXPECT_EQ(shown(map_->keys()), "[a, b, n]");
  EXPECT_EQ(shown(map_->values()), "[1, 2, None]");
  EXPECT_TRUE(Boolean::cast(force(map_->contains(String(u"a"))))->value());
  EXPECT_FALSE(Boolean::cast(force(map_->contains(String(u"z"))))->value());
  // Neither key nor value type is declared, as a Python dict has none.
  EXPECT_TRUE(Type::cast(force(map_->keysType()))->isUntyped());
  EXPECT_TRUE(Type::cast(force(map_->valuesType()))->isUntyped());
}

TEST_F(MappingProxyTest, GetGivesTheDefaultOnlyForAbsentKeys) {
  EXPECT_EQ(shown(map_->get(String(u"b"), Integer(0))), "2");
  const Any fallback = String(u"fallback");
  // The default comes back as the very object passed in, checked with same().
  EXPECT_TRUE(force(map_->get(String(u"z"), fallback)).same(fallback));
  EXPECT_TRUE(force(map_->get(String(u"z"))).is_none());
  // A present key whose value is None gives None, not the default.
  EXPECT_TRUE(force(map_->get(String(u"n"), fallback)).is_none());
}

TEST_F(MappingProxyTest, ChangesReachTheDictionary) {
  // set answers None on success; remove answers the value it took out.
  EXPECT_TRUE(force(map_->set(String(u"c"), Integer(3))).is_none());
  EXPECT_EQ(shown(map_->remove(String(u"a"))), "1");
  // The dict keeps insertion order, so 'c' lands after the remaining keys.
  EXPECT_EQ(python_side(), "{'b': 2, 'n': None, 'c': 3}");
  // Removing the absent key gives the KeyError, whose str() quotes the key.
  EXPECT_EQ(message_of(force(map_->remove(String(u"a")))), "'a'");
  // An unhashable key: Python's TypeError, and nothing changes.
  EXPECT_EQ(message_of(force(map_->set(testing::host_value_of("[]"), Integer(1)))), "unhashable type: 'list'");
  // The failed set left the dict as it was.
  EXPECT_EQ(python_side(), "{'b': 2, 'n': None, 'c': 3}");
  EXPECT_TRUE(force(map_->clear()).is_none());
  EXPECT_EQ(shown(map_->length()), "0");
  EXPECT_EQ(python_side(), "{}");
}

// Iterating the map gives its keys, as Python's iteration of a mapping does.
TEST_F(MappingProxyTest, IterationGivesTheKeys) {
  auto iterable = I_Iterable_Generic::cast(*map_);
  ASSERT_TRUE(iterable);
  auto iterator = I_Iterator_Generic::cast(force(iterable->iter()));
  ASSERT_TRUE(iterator);
  std::string keys;
  // The loop ends on StopIteration; any other Error fails the test with its message.
  for (Any key = force(iterator->next()); !StopIteration::cast(key); key = force(iterator->next())) {
    ASSERT_FALSE(Error::cast(key)) << message_of(key);
    keys += shown(key);
  }
  EXPECT_EQ(keys, "abn");
  // A host list extended by a Python dictionary takes its keys.
  const List_Generic list;
  // l.extend receives the Python dict and walks it by iteration, taking the keys k and j.
  const Any result = evaluate(String(u"l.extend({'k': 7, 'j': 8})\nreturn len(l)"),
                              testing::variables({{u"l", list}}), None(), None());
  EXPECT_EQ(shown(result), "2") << message_of(result);
  EXPECT_EQ(shown(list), "[k, j]");
}

TEST_F(MappingProxyTest, KeysAreACopy) {
  // keys() is forced before the insert below, so it lists only the three original keys.
  const Any keys = force(map_->keys());
  map_->set(String(u"later"), Integer(1));
  EXPECT_EQ(shown(keys), "[a, b, n]");
}

TEST_F(MappingProxyTest, MembersGivenAnotherReceiverFailCleanly) {
  // Through reflection a member can be handed any receiver.
  const Any stranger = String(u"not a proxy");
  // raw_method_of fetches the member itself, so invokeWith can be handed a first argument that is
  // not this proxy.
  auto get = raw_method_of(*map_, method_ident_untyped::literal("get"));
  ASSERT_TRUE(get);
  // The String fails the cast to I_Map, and that failure comes back as an Error message.
  EXPECT_EQ(testing::message_of(force(get->invokeWith({stranger, String(u"a"), Any()}))),
            "Unable to cast a value of class 'vesk.String' to 'vesk.I_Map'.");
  const Any set = testing::host_value_of("{1}");
  auto insert = raw_method_of(set, method_ident_untyped::literal("insert"));
  ASSERT_TRUE(insert);
  // The same holds for a set proxy's insert, cast to I_Set.
  EXPECT_EQ(testing::message_of(force(insert->invokeWith({stranger, Integer(2)}))),
            "Unable to cast a value of class 'vesk.String' to 'vesk.I_Set'.");
  auto keys = raw_property_of(*map_, property_ident_untyped::literal("keys"));
  ASSERT_TRUE(keys);
  // On a non-proxy receiver the keys property gives an empty list, not an Error.
  EXPECT_EQ(display(force(keys->get(stranger))), u"[]");  // no Python object: nothing to list
}

TEST(MappingViewTest, AFailingIterationIsAnErrorNotAShortList) {
  gil_guard gil;
  py_ref odd = python_run(R"(
class Odd(dict):
    def keys(self):
        yield 'first'
        raise RuntimeError('keys broke')
value = Odd(a=1)
)",
                          "value");
  const auto map = I_Map_Generic::cast(from_python(odd.get()));
  ASSERT_TRUE(map);
  // The whole keys() call fails with the RuntimeError's message; the one key already yielded is
  // not returned.
  EXPECT_EQ(message_of(force(map->keys())), "keys broke");
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
