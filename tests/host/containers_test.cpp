/*
 * Tests the List, HashMap, HashSet and Tuple containers from the host side. Small helpers build
 * Integer lists and pull error messages or display texts out of Any results, so that checks can
 * compare plain vectors and strings. The cases cover Python-style indexing and mutation, element
 * type checks, concurrent appends, the release of dropped containers, insertion order,
 * equal-number and NaN keys, and tuple hashing and ordering. Failures come back as Error values,
 * and the cases check that a failed mutation leaves the container as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include "value_lists.hpp"
#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Wraps each value as an Integer; the default untyped element accepts anything, while a typed
// element makes later inserts check their type.
List_Generic numbers(std::initializer_list<std::int64_t> values, const Type& element = Type::untyped()) {
  std::vector<Any> items;
  for (std::int64_t value : values) items.push_back(Integer(value));
  return List_Generic(element, std::move(items));
}

using testing::ints;

// Answers the Error's message, or a marker text for any other value, so a comparison against an
// expected message fails visibly.
std::u16string error_text(const Any& value) {
  auto error = Error::cast(value);
  return error ? error->message().str() : u"<no error>";
}

bool starts_with(const std::u16string& text, std::u16string_view prefix) { return text.starts_with(prefix); }

// ---- List ---------------------------------------------------------------------

TEST(ListTest, IndexesCountFromTheEndWhenNegative) {
  const List_Generic list = numbers({10, 20, 30});
  struct Case {
    std::int64_t index;
    std::int64_t expected;  // -1: out of range
  };
  // For three items the valid indexes run from -3 to 2, with -1 meaning the last item, so 3 and -4
  // fall outside.
  for (const Case& c : {Case{0, 10}, Case{2, 30}, Case{-1, 30}, Case{-3, 10}, Case{3, -1}, Case{-4, -1}}) {
    SCOPED_TRACE(c.index);
    const Any item = list.at(c.index);
    if (c.expected < 0) {
      // The message repeats the index as given, negative or not.
      EXPECT_EQ(error_text(item), u"Index out of range: " + Integer(c.index).toString().str() + u".");
    } else {
      ASSERT_TRUE(Integer::cast(item));
      EXPECT_EQ(Integer::cast(item)->value(), c.expected);
    }
  }
  // atOr answers the fallback instead of an Error when out of range, while negative indexes still
  // count from the end.
  EXPECT_EQ(Integer::cast(list.atOr(-2, Integer(0)))->value(), 20);
  EXPECT_EQ(Integer::cast(list.atOr(9, Integer(0)))->value(), 0);
}

TEST(ListTest, MutationsFollowPythonRules) {
  struct Case {
    const char* name;
    std::function<Any(const List_Generic&)> operation;
    bool fails;
    std::vector<std::int64_t> after;
    std::int64_t result = -1;  // the Integer the operation answers, if any
  };
  // Each case runs on a fresh list of 1 to 5. Far insert positions clamp to the ends, and removeAt
  // clamps its count at the end. For indexOf(2, -2) the search starts at index 3, past the only 2,
  // so it answers -1. Extending a list by itself appends a copy of its five items.
  const std::vector<Case> cases = {
      {"set last", [](const List_Generic& l) { return l.set(-1, Integer(9)); }, false, {1, 2, 3, 4, 9}},
      {"set past end", [](const List_Generic& l) { return l.set(5, Integer(9)); }, true, {1, 2, 3, 4, 5}},
      {"insert far right clamps", [](const List_Generic& l) { return l.appendAt(100, Integer(9)); }, false,
       {1, 2, 3, 4, 5, 9}},
      {"insert far left clamps", [](const List_Generic& l) { return l.appendAt(-100, Integer(9)); }, false,
       {9, 1, 2, 3, 4, 5}},
      {"insert before last", [](const List_Generic& l) { return l.appendAt(-1, Integer(9)); }, false,
       {1, 2, 3, 4, 9, 5}},
      {"remove a run", [](const List_Generic& l) { return l.removeAt(1, 2); }, false, {1, 4, 5}},
      {"remove count clamps at the end", [](const List_Generic& l) { return l.removeAt(-2, 10); }, false, {1, 2, 3}},
      {"remove nothing", [](const List_Generic& l) { return l.removeAt(0, 0); }, false, {1, 2, 3, 4, 5}},
      {"remove past end", [](const List_Generic& l) { return l.removeAt(5); }, true, {1, 2, 3, 4, 5}},
      {"remove negative count", [](const List_Generic& l) { return l.removeAt(0, -1); }, true, {1, 2, 3, 4, 5}},
      {"pop last", [](const List_Generic& l) { return l.pop(-1); }, false, {1, 2, 3, 4}, 5},
      {"pop first", [](const List_Generic& l) { return l.pop(-5); }, false, {2, 3, 4, 5}, 1},
      {"pop past start", [](const List_Generic& l) { return l.pop(-6); }, true, {1, 2, 3, 4, 5}},
      {"index of equal float", [](const List_Generic& l) { return l.indexOf(Float(4.0)); }, false, {1, 2, 3, 4, 5}, 3},
      {"index of from the end", [](const List_Generic& l) { return l.indexOf(Integer(2), -2); }, false,
       {1, 2, 3, 4, 5}, -1},
      {"extend by itself", [](const List_Generic& l) { return l.extend(l); }, false, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}},
      {"clear", [](const List_Generic& l) { return l.clear(); }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const List_Generic list = numbers({1, 2, 3, 4, 5});
    const Any result = c.operation(list);
    EXPECT_EQ(Error::cast(result).has_value(), c.fails) << display(result).toUTF8();
    // Only Integer results are checked against the expected value, since most operations answer
    // none.
    if (auto integer = Integer::cast(result)) {
      EXPECT_EQ(integer->value(), c.result);
    }
    EXPECT_EQ(ints(list.items()), c.after);
  }
}

TEST(ListTest, RemoveOneTakesTheFirstEqualItem) {
  const List_Generic list = numbers({1, 3, 2, 3});
  // Float 3.0 equals Integer 3, so the first 3 goes and the later one stays.
  EXPECT_TRUE(Boolean::cast(list.removeOne(Float(3.0)))->value());
  EXPECT_EQ(ints(list.items()), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(Boolean::cast(list.removeOne(Integer(7)))->value());
  EXPECT_EQ(list.size(), 3U);
}

TEST(ListTest, ElementTypeIsEnforced) {
  const Type integer = Type::of(Integer::getClass());
  const List_Generic list = numbers({1, 2}, integer);
  const Any text = String(u"x");
  // Each of append, set, appendAt and extend must refuse the String.
  for (const Any& result : {list.append(text), list.set(0, text), list.appendAt(0, text),
                            list.extend(List_Generic(Type::untyped(), {Integer(3), text}))}) {
    EXPECT_TRUE(starts_with(error_text(result), u"Types mismatch: expected Integer, got ")) << display(result).toUTF8();
  }
  // A failing extend adds nothing, not even the items before the bad one.
  EXPECT_EQ(ints(list.items()), (std::vector<std::int64_t>{1, 2}));
  // With no mismatch the append answers none.
  EXPECT_TRUE(list.append(Integer(3)).is_none());
  EXPECT_EQ(list.size(), 3U);
}

TEST(ListTest, ConcurrentAppendsAreAllKept) {
  const List_Generic list(Type::of(Integer::getClass()));
  constexpr std::int64_t threads = 4;
  constexpr std::int64_t per_thread = 2000;
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::int64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&list, t] {
      // Each thread appends a distinct range, t*2000 to t*2000+1999, so after sorting the list
      // must hold exactly 0 through 7999, with nothing lost or doubled.
      for (std::int64_t i = 0; i < per_thread; ++i) list.append(Integer(t * per_thread + i));
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<std::int64_t> seen = ints(list.items());
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(threads * per_thread);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST(ListTest, DroppedContainersReleaseEverything) {
  const auto build = [] {
    const List_Generic list = numbers({1, 2});
    const HashMap_Generic map;
    map.put(String(u"inner"), numbers({3}));
    list.append(map);
    list.append(Tuple_Generic({Integer(123456789), String(u"text")}));
    const HashSet_Generic set;
    set.insert(Float(2.5));
    list.append(set);
    const Any iterator = list.iter();  // holds the list
    I_Iterator_Generic::cast(iterator)->next();
    // Removes the first item while the iterator still holds the list.
    list.removeAt(0);
  };
  build();  // the first round makes the classes, which live on
  // Any object from the second build still alive would leave the count above this.
  const std::int64_t before = live_object_count();
  build();
  EXPECT_EQ(live_object_count(), before);
}

// ---- HashMap ----------------------------------------------------------------------

std::vector<std::u16string> texts(const std::vector<Any>& items) {
  // Display text for each item, so keys can be compared whatever their type.
  std::vector<std::u16string> out;
  out.reserve(items.size());
  for (const Any& item : items) out.push_back(display(item).str());
  return out;
}

TEST(HashMapTest, KeepsInsertionOrderAndPositionOnReplace) {
  const HashMap_Generic map;
  for (const char16_t* key : {u"a", u"b", u"c"}) map.put(String(key), String(key));
  // Replacing b's value keeps b in its original position.
  map.put(String(u"b"), Integer(2));
  EXPECT_EQ(texts(map.impl().copy_keys()), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_EQ(Integer::cast(*map.find(String(u"b")))->value(), 2);

  EXPECT_TRUE(Boolean::cast(map.remove(String(u"a")))->value());
  EXPECT_FALSE(Boolean::cast(map.remove(String(u"a")))->value());
  // A removed key that is put again goes to the end.
  map.put(String(u"a"), Integer(1));
  EXPECT_EQ(texts(map.impl().copy_keys()), (std::vector<std::u16string>{u"b", u"c", u"a"}));
  // An existing key is refused and its value left unchanged.
  EXPECT_FALSE(map.impl().insert_if_absent(String(u"c"), Integer(0)));
  EXPECT_EQ(map.size(), 3U);
}

TEST(HashMapTest, EqualNumbersAreOneKey) {
  const HashMap_Generic map;
  // Integer 3 and Float 3.0 are equal and hash alike, so they share one entry; a later put
  // replaces the value but keeps the first key object.
  map.put(Integer(3), String(u"int"));
  ASSERT_TRUE(map.find(Float(3.0)));
  EXPECT_EQ(String::cast(*map.find(Float(3.0)))->str(), u"int");
  map.put(Float(3.0), String(u"float"));
  EXPECT_EQ(map.size(), 1U);
  const auto pairs = map.pairs();
  EXPECT_TRUE(Integer::cast(pairs.front().first)) << "the first key stays";
  EXPECT_EQ(String::cast(pairs.front().second)->str(), u"float");
  EXPECT_TRUE(Boolean::cast(map.contains(Integer(3)))->value());
  EXPECT_FALSE(map.find(Float(3.5)));
}

// NaN equals nothing, not even itself; as keys and as the item a search
// looks for, all NaNs are one, so that a NaN put in is found again.
TEST(HashMapTest, NaNKeysAreOneKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const HashMap_Generic map;
  map.put(Float(nan), Integer(1));
  // A NaN with its sign flipped is the same key, so this put replaces the value with 2.
  map.put(Float(-nan), Integer(2));
  EXPECT_EQ(map.size(), 1U);
  ASSERT_TRUE(map.find(Float(nan)));
  EXPECT_EQ(Integer::cast(*map.find(Float(nan)))->value(), 2);
  EXPECT_TRUE(Boolean::cast(map.contains(Float(nan)))->value());
  // 0.0 is not a NaN, so it matches nothing.
  EXPECT_FALSE(map.find(Float(0.0)));

  const HashSet_Generic set;
  set.insert(Float(nan));
  set.insert(Float(nan));
  EXPECT_EQ(set.size(), 1U);
  EXPECT_TRUE(set.impl().contains(Float(nan)));

  const List_Generic list;
  list.append(Integer(1));
  list.append(Float(nan));
  EXPECT_TRUE(Boolean::cast(list.contains(Float(nan)))->value());
  // The search finds the NaN at index 1 after the Integer, and removeOne then leaves only the
  // Integer.
  EXPECT_EQ(Integer::cast(list.indexOf(Float(nan)))->value(), 1);
  const Tuple_Generic tuple({Float(nan)});
  EXPECT_TRUE(Boolean::cast(tuple.contains(Float(nan)))->value());
  EXPECT_TRUE(Boolean::cast(list.removeOne(Float(nan)))->value());
  EXPECT_EQ(list.size(), 1U);
  // Only the searches: NaN still compares unequal.
  EXPECT_FALSE(equal_objects(Float(nan), Float(nan)));
}

// A Decimal NaN is a NaN key too, found again in maps, sets and lists; it
// stays apart from a Float NaN, as it compares with nothing.
TEST(HashMapTest, DecimalNaNKeysAreOneKey) {
  // fromString is dereferenced, so each text given here must parse.
  const auto decimal = [](const char16_t* text) { return *Decimal::fromString(String(text)); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const HashMap_Generic map;
  map.put(decimal(u"NaN"), Integer(1));
  map.put(decimal(u"-NaN"), Integer(2));
  EXPECT_EQ(map.size(), 1U);
  ASSERT_TRUE(map.find(decimal(u"NaN")));
  EXPECT_EQ(Integer::cast(*map.find(decimal(u"NaN")))->value(), 2);
  // A Decimal NaN does not match a Float NaN, so putting the Float adds a second key.
  EXPECT_FALSE(map.find(Float(nan)));
  map.put(Float(nan), Integer(3));
  EXPECT_EQ(map.size(), 2U);

  const HashSet_Generic set;
  set.insert(decimal(u"NaN"));
  set.insert(decimal(u"NaN"));
  EXPECT_EQ(set.size(), 1U);
  EXPECT_TRUE(set.impl().contains(decimal(u"NaN")));

  const List_Generic list;
  list.append(Float(nan));
  list.append(decimal(u"NaN"));
  EXPECT_EQ(Integer::cast(list.indexOf(decimal(u"NaN")))->value(), 1);
  EXPECT_TRUE(Boolean::cast(list.removeOne(decimal(u"NaN")))->value());
  EXPECT_EQ(list.size(), 1U);
}

TEST(HashMapTest, SetCheckedEnforcesKeyAndValueTypes) {
  const HashMap_Generic map(Type::of(String::getClass()), Type::of(Integer::getClass()));
  struct Case {
    Any key;
    Any value;
    bool accepted;
  };
  for (const Case& c : {Case{String(u"a"), Integer(1), true}, Case{Integer(1), Integer(1), false},
                        Case{String(u"b"), String(u"x"), false}}) {
    SCOPED_TRACE(display(c.key).toUTF8() + " -> " + display(c.value).toUTF8());
    // Answers none when both key and value fit their types, otherwise an Error, so only the first
    // case is stored.
    const Any result = map.setChecked(c.key, c.value);
    EXPECT_EQ(result.is_none(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(starts_with(error_text(result), u"Types mismatch: expected "));
    }
  }
  EXPECT_EQ(map.size(), 1U);
}

TEST(HashMapTest, KeysAndValuesAreTypedLists) {
  const Type text = Type::of(String::getClass());
  const HashMap_Generic map(text, Type::untyped());
  map.put(String(u"x"), Integer(1));
  map.put(String(u"y"), Integer(2));
  auto keys = List_Generic::cast(map.keys());
  auto values = List_Generic::cast(map.values());
  ASSERT_TRUE(keys && values);
  EXPECT_EQ(texts(keys->items()), (std::vector<std::u16string>{u"x", u"y"}));
  // The keys list carries the map's key type as its element type.
  EXPECT_TRUE(keys->elementType() == text);
  EXPECT_EQ(ints(values->items()), (std::vector<std::int64_t>{1, 2}));
  // The lists are copies.
  keys->clear();
  EXPECT_EQ(map.size(), 2U);
}

// ---- HashSet -------------------------------------------------------------------------

TEST(HashSetTest, InsertRemoveAndTypes) {
  const HashSet_Generic set(Type::of(Integer::getClass()));
  EXPECT_TRUE(Boolean::cast(set.insert(Integer(2)))->value());
  EXPECT_TRUE(Boolean::cast(set.insert(Integer(1)))->value());
  // A repeated insert answers false and changes nothing.
  EXPECT_FALSE(Boolean::cast(set.insert(Integer(2)))->value());
  EXPECT_TRUE(starts_with(error_text(set.insert(String(u"x"))), u"Types mismatch: expected Integer"));
  // Float 1.0 equals the stored Integer 1, so contains finds it.
  EXPECT_TRUE(set.impl().contains(Float(1.0)));
  // Items come back in insertion order.
  EXPECT_EQ(ints(set.items()), (std::vector<std::int64_t>{2, 1}));
  EXPECT_TRUE(Boolean::cast(set.remove(Float(2.0)))->value());
  EXPECT_FALSE(Boolean::cast(set.remove(Integer(2)))->value());
  // After 2 was removed the set holds only 1; extend adds 5 and 6, while the existing 1 keeps its
  // place, giving 1, 5, 6.
  EXPECT_TRUE(set.extend(numbers({5, 1, 6})).is_none());
  EXPECT_EQ(ints(set.items()), (std::vector<std::int64_t>{1, 5, 6}));
  EXPECT_TRUE(set.clear().is_none());
  EXPECT_EQ(set.size(), 0U);
}

// ---- Tuple -----------------------------------------------------------------------------

TEST(TupleTest, HashesAndComparesByItems) {
  const Tuple_Generic a({Integer(1), String(u"x")});
  const Tuple_Generic b({Float(1.0), String(u"x")});
  // Different objects whose items are equal (1 and 1.0) share a hash and so act as one map key.
  EXPECT_FALSE(a.same(b));
  EXPECT_TRUE(equal_objects(a, b));
  EXPECT_EQ(hash_of(a), hash_of(b));

  struct Case {
    std::vector<Any> left;
    std::vector<Any> right;
    int order;
  };
  // Items compare in order. When one tuple runs out first, the shorter is less, but a larger first
  // item decides whatever the lengths.
  for (const Case& c : {Case{{Integer(1), Integer(2)}, {Integer(1), Integer(3)}, -1},
                        Case{{Integer(1), Integer(2)}, {Integer(1), Integer(2), Integer(0)}, -1},
                        Case{{Integer(2)}, {Integer(1), Integer(9)}, 1}, Case{{}, {}, 0}}) {
    const std::int64_t order = compare_objects(Tuple_Generic(c.left), Tuple_Generic(c.right));
    // Reduces any positive order to 1 and any negative to -1, so only the sign is compared.
    EXPECT_EQ((order > 0) - (order < 0), c.order);
  }

  // Equal tuples are one map key.
  const HashMap_Generic map;
  map.put(a, Integer(1));
  map.put(b, Integer(2));
  EXPECT_EQ(map.size(), 1U);
}

TEST(TupleTest, ReadsLikeASequence) {
  const Tuple_Generic tuple({Integer(1), Integer(2), Integer(3)});
  EXPECT_EQ(Integer::cast(tuple.at(-1))->value(), 3);
  // Index 3 is one past the last of three items.
  EXPECT_EQ(error_text(tuple.at(3)), u"Index out of range: 3.");
  EXPECT_EQ(Integer::cast(tuple.indexOf(Integer(3)))->value(), 2);
  EXPECT_EQ(Integer::cast(tuple.length())->value(), 3);
  EXPECT_TRUE(Boolean::cast(tuple.contains(Float(2.0)))->value());
  // A one-item tuple displays with a trailing comma.
  EXPECT_EQ(display(Tuple_Generic({Integer(7)})), u"(7,)");
}

}  // namespace
}  // namespace vesk
