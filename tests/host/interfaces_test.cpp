/*
 * Tests the collection and call interfaces of values: which interface casts succeed for each kind,
 * and iteration through I_Iterable and I_Iterator up to StopIteration. It also tests the members a
 * user class gets from I_Sequence when it defines only at and length, and native method tables and
 * native bodies. Helpers build integer lists, a four-item squares class and a counter class with
 * native call and next bodies. Each class helper keeps its class in a function-local static, so
 * the class is defined once and shared by every test that uses it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "value_lists.hpp"
#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Builds an untyped list, so its class is the plain List class rather than a specialisation.
List_Generic numbers(std::initializer_list<std::int64_t> values) {
  std::vector<Any> items;
  for (std::int64_t value : values) items.push_back(Integer(value));
  return List_Generic(Type::untyped(), std::move(items));
}

using testing::ints;

// Records a failure and returns -999 when the value is not an Integer, so the caller's comparison
// fails too.
std::int64_t int_of(const Any& value) {
  auto integer = Integer::cast(value);
  EXPECT_TRUE(integer) << display(value).toUTF8();
  return integer ? integer->value() : -999;
}

// Walks the value through the interfaces until StopIteration, which must
// then keep coming.
std::vector<Any> iterate(const Any& value) {
  auto iterable = I_Iterable_Generic::cast(value);
  EXPECT_TRUE(iterable);
  if (!iterable) return {};
  auto iterator = I_Iterator_Generic::cast(iterable->iter());
  EXPECT_TRUE(iterator);
  if (!iterator) return {};
  std::vector<Any> items;
  // The guard stops after 100 items, so an iterator that never ends fails the test instead of
  // hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    Any item = iterator->next();
    if (StopIteration::cast(item)) {
      EXPECT_TRUE(StopIteration::cast(iterator->next()));
      return items;
    }
    EXPECT_FALSE(Error::cast(item)) << display(item).toUTF8();
    items.push_back(item);
  }
  ADD_FAILURE() << "no StopIteration";
  return items;
}

// A sequence of the squares 0, 1, 4, 9 that implements only `at` and
// `length`; everything else comes from the interface.
Class_Generic squares_class() {
  // Indexes 0 to 3 match the length of 4; any other index yields an Error value instead of
  // throwing.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Squares")
          .add_entry(entry_bases, I_Sequence_Generic::getClass())
          .add_entry(entry_methods, method_builder_base("$at").signature("index").assign_func(
                                        [](const Any& /*self*/, std::int64_t index) -> Any {
                                          if (index < 0 || index > 3) return Error(String(u"no such square"));
                                          return Integer(index * index);
                                        }))
          .add_entry(entry_properties,
                     property_builder("$$length").assign_getter([](const Any& /*self*/) { return std::int64_t{4}; }))
          .defclass_impl());
  return cls;
}

// For each kind of value the expected cast results are listed per interface. Where a value has a
// class, the interface class must be its ancestor exactly when the cast succeeds. A lazy list
// casts like the list it yields, a tuple is an immutable sequence, and squares is a sequence but
// not a mutable one.
TEST(InterfaceTest, CastsFollowTheClassHierarchy) {
  struct Case {
    const char* name;
    Any value;
    std::vector<bool> expected;  // in the order of `interfaces` below
  };
  struct Interface {
    Class_Generic cls;
    std::function<bool(const Any&)> cast;
  };
  const std::vector<Interface> interfaces = {
      {I_Iterable_Generic::getClass(), [](const Any& v) { return I_Iterable_Generic::cast(v).has_value(); }},
      {I_Sequence_Generic::getClass(), [](const Any& v) { return I_Sequence_Generic::cast(v).has_value(); }},
      {I_MutableSequence_Generic::getClass(),
       [](const Any& v) { return I_MutableSequence_Generic::cast(v).has_value(); }},
      {I_Tuple_Generic::getClass(), [](const Any& v) { return I_Tuple_Generic::cast(v).has_value(); }},
      {I_Map_Generic::getClass(), [](const Any& v) { return I_Map_Generic::cast(v).has_value(); }},
      {I_MutableMap_Generic::getClass(), [](const Any& v) { return I_MutableMap_Generic::cast(v).has_value(); }},
      {I_Set_Generic::getClass(), [](const Any& v) { return I_Set_Generic::cast(v).has_value(); }},
      {I_MutableSet_Generic::getClass(), [](const Any& v) { return I_MutableSet_Generic::cast(v).has_value(); }},
      {I_Immutable::getClass(), [](const Any& v) { return I_Immutable::cast(v).has_value(); }},
  };
  const std::vector<Case> cases = {
      //                                  iter   seq    mseq   tuple  map    mmap   set    mset   immut
      {"list", numbers({1}), {true, true, true, false, false, false, false, false, false}},
      {"map", HashMap_Generic(), {true, false, false, false, true, true, false, false, false}},
      {"set", HashSet_Generic(), {true, false, false, false, false, false, true, true, false}},
      {"tuple", Tuple_Generic({Integer(1)}), {true, true, false, true, false, false, false, false, true}},
      {"json object", JsonObject::getClass().create(), {true, false, false, false, true, true, false, false, false}},
      {"squares", squares_class().allocateInstance(),
       {true, true, false, false, false, false, false, false, false}},
      {"lazy list", Lazy_Generic::make([] { return Any(numbers({1})); }),
       {true, true, true, false, false, false, false, false, false}},
      {"None", Any(), {false, false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      SCOPED_TRACE(interfaces[i].cls.name().toUTF8());
      EXPECT_EQ(interfaces[i].cast(c.value), c.expected[i]);
      // The fast paths by kind agree with the class hierarchy.
      if (!c.value.is_none()) {
        EXPECT_EQ(interfaces[i].cls.isAncestor(class_of(c.value)), c.expected[i]);
      }
    }
  }
}

// Map keys come in insertion order, 2 then 1. The set drops the duplicate 5 and yields 5 then 4.
// Squares iterates through the at and length it defines.
TEST(InterfaceTest, IterationEndsWithStopIteration) {
  const HashMap_Generic map;
  map.put(Integer(2), String(u"two"));
  map.put(Integer(1), String(u"one"));
  const HashSet_Generic set;
  for (std::int64_t i : {5, 4, 5}) set.insert(Integer(i));
  struct Case {
    const char* name;
    Any value;
    std::vector<std::int64_t> expected;
  };
  for (const Case& c : {Case{"list", numbers({1, 2, 3}), {1, 2, 3}},
                        Case{"tuple", Tuple_Generic({Integer(7), Integer(8)}), {7, 8}},
                        Case{"map keys", map, {2, 1}}, Case{"set", set, {5, 4}},
                        Case{"empty list", numbers({}), {}}, Case{"squares", squares_class().allocateInstance(),
                                                                   {0, 1, 4, 9}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ints(iterate(c.value)), c.expected);
  }
}

// A list iterator reads the list as it stands at each step, so an item appended after the first
// next is still returned. A map iterator yields only the keys present when it was created.
TEST(InterfaceTest, ListIteratorsWalkTheLiveListMapIteratorsASnapshot) {
  const List_Generic list = numbers({1});
  auto list_items = I_Iterator_Generic::cast(list.iter());
  const HashMap_Generic map;
  map.put(Integer(1), Integer(1));
  auto map_keys = I_Iterator_Generic::cast(I_Iterable_Generic::cast(map)->iter());
  ASSERT_TRUE(list_items && map_keys);

  EXPECT_EQ(int_of(list_items->next()), 1);
  list.append(Integer(2));
  map.put(Integer(2), Integer(2));
  EXPECT_EQ(int_of(list_items->next()), 2);
  EXPECT_EQ(int_of(map_keys->next()), 1);
  EXPECT_TRUE(StopIteration::cast(map_keys->next()));
  EXPECT_TRUE(StopIteration::cast(list_items->next()));
  list.extend(numbers({3, 4}));
  EXPECT_TRUE(StopIteration::cast(list_items->next())) << "an ended iteration stays ended";
}

// Everything but at and length comes from I_Sequence, built on those two. atOr reads -1 as the
// last item and returns the fallback for index 4. indexOf matches Float 4.0 with Integer 4 at
// index 2, and gives -1 when a search from index 2 finds no 1. contains answers with a Boolean.
TEST(InterfaceTest, UserSequenceGetsTheRestFromTheInterface) {
  auto squares = I_Sequence_Generic::cast(squares_class().allocateInstance());
  ASSERT_TRUE(squares);
  EXPECT_EQ(int_of(squares->length()), 4);
  EXPECT_EQ(int_of(squares->at(3)), 9);
  EXPECT_TRUE(Error::cast(squares->at(4)));
  EXPECT_EQ(int_of(squares->atOr(-1, Integer(-5))), 9);
  EXPECT_EQ(int_of(squares->atOr(4, Integer(-5))), -5);
  EXPECT_EQ(int_of(squares->indexOf(Float(4.0))), 2);
  EXPECT_EQ(int_of(squares->indexOf(Integer(1), 2)), -1);
  EXPECT_TRUE(Boolean::cast(squares->contains(Integer(9)))->value());
  EXPECT_FALSE(Boolean::cast(squares->contains(Integer(2)))->value());

  // collectImpl checks each item against the type asked for, so asking for String fails with a
  // Types mismatch error.
  auto collected = List_Generic::cast(squares->collectImpl(Type::of(Integer::getClass())));
  ASSERT_TRUE(collected);
  EXPECT_EQ(ints(collected->items()), (std::vector<std::int64_t>{0, 1, 4, 9}));
  const Any mismatch = squares->collectImpl(Type::of(String::getClass()));
  ASSERT_TRUE(Error::cast(mismatch));
  EXPECT_TRUE(Error::cast(mismatch)->message().startsWith(u"Types mismatch"));

  // Integers in bulk, through the interface's own length and at.
  std::vector<std::int64_t> read{5};
  // readIntegers appends to whatever the vector already holds and returns None on success.
  EXPECT_TRUE(squares->readIntegers(read).is_none());
  EXPECT_EQ(read, (std::vector<std::int64_t>{5, 0, 1, 4, 9}));

  // A list extends from any iterable.
  const List_Generic list = numbers({-1});
  EXPECT_TRUE(list.extend(*squares).is_none());
  EXPECT_EQ(ints(list.items()), (std::vector<std::int64_t>{-1, 0, 1, 4, 9}));
}

// Reading walks the items in order and forces the lazy item to its value. It stops at the first
// item that is not an Integer and returns an Error naming the type found. Integers read before
// that stay in the vector, so the 4 after the string is never read.
TEST(InterfaceTest, HostListsAndTuplesReadAsIntegersUpToTheFirstOtherItem) {
  std::vector<Any> items;
  for (std::int64_t i = 0; i < 300; ++i) items.emplace_back(Integer(i));  // more than one run
  items.emplace_back(Lazy_Generic::make([] { return Any(Integer(-2)); }));
  items.emplace_back(Integer(7));
  items.emplace_back(String(u"x"));
  items.emplace_back(Integer(4));
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 0; i < 300; ++i) expected.push_back(i);
  expected.push_back(-2);
  expected.push_back(7);
  for (const Any& sequence : {Any(List_Generic(Type::untyped(), items)), Any(Tuple_Generic(items))}) {
    std::vector<std::int64_t> read;
    const Any failure = I_Sequence_Generic::cast(sequence)->readIntegers(read);
    EXPECT_EQ(read, expected);
    ASSERT_TRUE(Error::cast(failure));
    EXPECT_EQ(Error::cast(failure)->message().toUTF8(), "Types mismatch: expected Integer, got vesk.String.");
  }
  std::vector<std::int64_t> read{9};
  EXPECT_TRUE(I_Sequence_Generic::cast(numbers({3, -4}))->readIntegers(read).is_none());
  EXPECT_EQ(read, (std::vector<std::int64_t>{9, 3, -4}));
}

// A class that names I_MutableSequence as a base but defines none of its members still makes
// instances that cast. Each missing member returns an Error whose message names that member as not
// found.
TEST(InterfaceTest, MissingMembersReportMethodNotFound) {
  const Class_Generic hollow = *Class_Generic::cast(
      class_builder_base("Hollow").add_entry(entry_bases, I_MutableSequence_Generic::getClass()).defclass_impl());
  auto sequence = I_MutableSequence_Generic::cast(hollow.allocateInstance());
  ASSERT_TRUE(sequence);
  struct Case {
    const char* member;
    Any result;
  };
  for (const Case& c : {Case{"at", sequence->at(0)}, Case{"set", sequence->set(0, Integer(1))},
                        Case{"length", sequence->length()}, Case{"removeAt", sequence->removeAt(0)}}) {
    SCOPED_TRACE(c.member);
    auto error = Error::cast(c.result);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(u"'" + utf8_to_utf16(c.member) + u"' not found")) << error->message().toUTF8();
  }
}

// Each interface class has the interface trait, a qualified name under vesk, and its members
// declared abstract. The native classes implement every member, so they declare no abstract
// methods or properties.
TEST(InterfaceTest, InterfacesDeclareTheirMembersAndNativeClassesImplementThem) {
  struct Case {
    Class_Generic cls;
    std::vector<std::u16string> methods;
    std::vector<std::u16string> properties;
  };
  const std::vector<Case> interfaces = {
      {I_Sequence_Generic::getClass(), {u"iter", u"contains", u"at", u"atOr", u"indexOf"}, {u"length"}},
      {I_MutableMap_Generic::getClass(),
       {u"iter", u"get", u"contains", u"set", u"setChecked", u"remove", u"clear"},
       {u"keys", u"values", u"length", u"keysType", u"valuesType"}},
      {I_MutableSet_Generic::getClass(), {u"iter", u"insert", u"remove", u"extend", u"clear"}, {u"length"}},
      {I_Language::getClass(),
       {u"evaluate", u"evaluateExpression", u"evaluateMethod", u"fromNativeClass", u"nativeClassName", u"toCode",
        u"typeName"},
       {u"canEvaluate", u"instance"}},
  };
  for (const Case& c : interfaces) {
    SCOPED_TRACE(c.cls.name().toUTF8());
    EXPECT_TRUE(c.cls.hasTrait(trait_interface));
    EXPECT_TRUE(c.cls.qualname().startsWith(u"vesk."));
    const auto methods = c.cls.definedAbstractMethods();
    for (const auto& name : c.methods) EXPECT_EQ(methods.count(String(name)), 1U) << utf16_to_utf8(name);
    const auto properties = c.cls.definedAbstractProperties();
    for (const auto& name : c.properties) EXPECT_EQ(properties.count(String(name)), 1U) << utf16_to_utf8(name);
  }
  for (const Class_Generic& native : {List_Generic::getClass(), HashMap_Generic::getClass(),
                                      HashSet_Generic::getClass(), Tuple_Generic::getClass(),
                                      object_value_iterator::getClass()}) {
    SCOPED_TRACE(native.name().toUTF8());
    EXPECT_FALSE(native.hasTrait(trait_interface));
    for (const auto& [name, method] : native.definedAbstractMethods()) ADD_FAILURE() << name.toUTF8();
    for (const auto& [name, property] : native.definedAbstractProperties()) ADD_FAILURE() << name.toUTF8();
  }
}

// Methods are looked up by name and called with the target as the first argument. Defaults fill in
// the rest: pop takes the last item, atOr returns None, and removeAt removes one item. concat
// returns the receiver's kind and leaves the receiver unchanged. Map get matches Float 1.0 with
// Integer key 1.
TEST(InterfaceTest, NativeMethodTablesServeCallsByName) {
  struct Case {
    const char* name;
    std::function<Any()> make;
    const char* method;
    std::vector<Any> arguments;
    Any expected_result;
    Any expected_after;  // None: not checked
  };
  const auto list = [] { return Any(numbers({1, 2, 3})); };
  const auto tuple = [] { return Any(Tuple_Generic({Integer(1), Integer(2)})); };
  const auto map = [] {
    HashMap_Generic made;
    made.put(Integer(1), Integer(10));
    return Any(made);
  };
  const std::vector<Case> cases = {
      {"pop defaults to the last", list, "pop", {}, Integer(3), numbers({1, 2})},
      {"atOr defaults to None", list, "atOr", {Integer(5)}, Any(), Any()},
      {"indexOf", list, "indexOf", {Float(3.0)}, Integer(2), Any()},
      {"removeAt defaults to one", list, "removeAt", {Integer(0)}, Any(), numbers({2, 3})},
      {"list concat", list, "concat", {tuple()}, numbers({1, 2, 3, 1, 2}), numbers({1, 2, 3})},
      {"tuple concat", tuple, "concat", {list()}, Tuple_Generic({Integer(1), Integer(2), Integer(1), Integer(2),
                                                                 Integer(3)}),
       Any()},
      {"map get with fallback", map, "get", {Integer(2), Integer(0)}, Integer(0), Any()},
      {"map get", map, "get", {Float(1.0)}, Integer(10), Any()},
      {"map contains", map, "contains", {Integer(1)}, Boolean(true), Any()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Any target = c.make();
    auto method = method_of(target, method_ident_untyped::literal(c.method));
    ASSERT_TRUE(method);
    std::vector<Any> arguments{target};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Any result = method->invokeWith(arguments);
    EXPECT_TRUE(equal_objects(result, c.expected_result)) << display(result).toUTF8();
    if (!c.expected_after.is_none()) {
      EXPECT_TRUE(equal_objects(target, c.expected_after)) << display(target).toUTF8();
    }
  }
  // ids::length reads the length property through the generic property lookup.
  EXPECT_EQ(int_of(Any(numbers({4, 5})).propertyValue(ids::length)), 2);
}

// A counter whose `next` and `invoke` exist as methods and as native bodies
// that count their uses; a subclass inherits the bodies.
std::atomic<int> g_native_calls{0};

// The allocator sets $count to 0 for each instance. step adds one and stores the new count. Once
// the count would pass 2, it returns StopIteration without storing. The named invoke method
// returns the size of the argument list it is given.
Class_Generic native_counter_class() {
  static const field_ident_untyped f_count("$count");
  // One step serves both the next method and the native next body, so every use of either is
  // counted in g_native_calls.
  static const auto step = [](const Any& self) -> Any {
    ++g_native_calls;
    const std::int64_t count = int_of(self.fieldValue(f_count)) + 1;
    if (count > 2) return StopIteration();
    self.setFieldValue(f_count, Integer(count));
    return Integer(count);
  };
  static const Class_Generic base = *Class_Generic::cast(
      class_builder_base("NativeCounter")
          .add_entry(entry_bases, I_Iterator_Generic::getClass(), I_Invokable_Generic::getClass())
          .add_entry(entry_field, field_builder("$count"))
          .add_entry(entry_methods, method_builder_base("next").assign_func([](const Any& self) { return step(self); }),
                     method_builder_base("invoke").assign_func([](const Any& /*self*/, const List_Generic& arguments) {
                       return static_cast<std::int64_t>(arguments.size());
                     }))
          .allocator([](const Class_Generic& cls) {
            Any instance = object_value_instance::create(cls);
            instance.setFieldValue(f_count, Integer(0));
            return instance;
          })
          .natives({.call = [](const Any& /*self*/, std::span<const Any> arguments) -> Any {
                      ++g_native_calls;
                      return Integer(static_cast<std::int64_t>(arguments.size()));
                    },
                    .next = step})
          .defclass_impl());
  static const Class_Generic derived = *Class_Generic::cast(
      class_builder_base("DerivedCounter").add_entry(entry_bases, base).defclass_impl());
  return derived;
}

// invokeWith and next go through the native bodies: three arguments give 3, and the counter steps
// to 1 and 2, then ends. The count is reset after allocation, so only these four uses are counted.
TEST(InterfaceTest, NativeBodiesServeCallsAndSteps) {
  const Any counter = native_counter_class().allocateInstance();
  g_native_calls = 0;
  EXPECT_EQ(int_of(I_Invokable_Generic::cast(counter)->invokeWith({Integer(1), Integer(2), Integer(3)})), 3);
  const auto iterator = I_Iterator_Generic::cast(counter);
  ASSERT_TRUE(iterator);
  EXPECT_EQ(int_of(iterator->next()), 1);
  EXPECT_EQ(int_of(iterator->next()), 2);
  EXPECT_TRUE(StopIteration::cast(iterator->next()));
  EXPECT_EQ(g_native_calls, 4);
  // The methods stay for callers that look them up by name.
  EXPECT_EQ(int_of(method_of(counter, ids::invoke)->invokeWith({counter, numbers({5, 6})})), 2);
}

// genericInstance returns one shared class per type argument. That class is the same as
// List<String>'s class and distinct from the plain List class, which is its generic definition; it
// also descends from I_Sequence. A list built with a type gets the specialised class, and an
// untyped one gets the plain class.
TEST(InterfaceTest, GenericSpecialisationsAreSharedAndDescend) {
  const Type text = Type::of(String::getClass());
  const Class_Generic strings = List_Generic::genericInstance(text);
  EXPECT_TRUE(strings.is(List_Generic::genericInstance(text)));
  EXPECT_TRUE(strings.is(List<String>::getClass()));
  EXPECT_FALSE(strings.is(List_Generic::getClass()));
  EXPECT_TRUE(strings.genericDefinition().is(List_Generic::getClass()));
  EXPECT_TRUE(strings.isDescendantOf(I_Sequence_Generic::getClass()));
  EXPECT_TRUE(raw_class_of(List_Generic(text)).is(strings));
  EXPECT_TRUE(raw_class_of(numbers({})).is(List_Generic::getClass()));
  EXPECT_TRUE(HashMap_Generic::genericInstance(text, Type::untyped()).isDescendantOf(I_Map_Generic::getClass()));
}

// A JsonObject is a concrete mutable map with String keys only: setChecked with an Integer key
// returns an Error and leaves the length at 1.
TEST(InterfaceTest, JsonObjectsAreStringKeyedMaps) {
  const Class_Generic json = JsonObject::getClass();
  EXPECT_TRUE(json.isDescendantOf(I_MutableMap_Generic::getClass()));
  EXPECT_FALSE(json.hasTrait(trait_interface));
  auto made = I_MutableMap_Generic::cast(json.create());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->setChecked(String(u"name"), Integer(1)).is_none());
  EXPECT_TRUE(Error::cast(made->setChecked(Integer(1), Integer(1))));
  EXPECT_EQ(int_of(made->length()), 1);
}

}  // namespace
}  // namespace vesk
