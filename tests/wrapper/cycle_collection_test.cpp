// Reference cycles through the boundary (Python object -> wrapper -> host
// container -> proxy -> the same Python object) are collected by Python's
// cycle collector, unless the host holds the container elsewhere.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/python_test_support.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {
namespace {

using testing::allocated_python_blocks;
using testing::text_of;
using testing::variables;

// Containers the host itself keeps, as an application would.
std::vector<Any>& held_by_host() {
  static std::vector<Any> held;
  return held;
}

Any host_function(const char16_t* name, std::vector<Parameter> parameters,
                  std::function<Any(std::span<const Any>)> body) {
  return make_function(String(name), Signature(Type::untyped(), std::move(parameters)), std::move(body));
}

// Instances of a host class: a field, and a method that Python takes as a
// light bound method.
Class_Generic basket_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Basket")
          .add_entry(entry_field, field_builder("$slot", Type::untyped(), "Anything."))
          .add_entry(entry_methods, method_builder_base("weigh")
                                        .assign_func([](const Any& /*self*/, double grams) { return grams; })
                                        .signature("grams"))
          .add_entry(entry_module, "app.basket")
          .defclass_impl());
  return cls;
}

HashMap_Generic cycle_helpers() {
  return variables({
      {u"new_list", host_function(u"new_list", {}, [](std::span<const Any>) -> Any { return List_Generic(); })},
      {u"new_basket",
       host_function(u"new_basket", {}, [](std::span<const Any>) -> Any { return basket_class().create(); })},
      {u"new_map", host_function(u"new_map", {}, [](std::span<const Any>) -> Any { return HashMap_Generic(); })},
      {u"hold", host_function(u"hold", {Parameter(String(u"value"))},
                              [](std::span<const Any> arguments) -> Any {
                                held_by_host().push_back(arguments[0]);
                                return {};
                              })},
      {u"release", host_function(u"release", {}, [](std::span<const Any>) -> Any {
         held_by_host().clear();
         return {};
       })},
  });
}

Any run(const char16_t* code) { return evaluate(String(code), cycle_helpers(), None(), None()); }

// The cycle shapes: the Python object in a host list, in a map nested in
// a host list, as a map key beside a nested list; as a member attached to
// a host instance, alone or in a Python list; through the iterator of a
// host list the program let go of; through a method object of an instance
// whose field holds it, light or made through the host (the instance has
// an attached member then), or light and then asked for what only the
// host bound function answers.
constexpr const char16_t* k_cycle_makers =
    u"import gc, sys, weakref\n"
    u"class Node:\n"
    u"    pass\n"
    u"def in_list():\n"
    u"    node = Node()\n"
    u"    node.ref = new_list()\n"
    u"    node.ref.append(node)\n"
    u"    return node\n"
    u"def in_nested_map():\n"
    u"    node = Node()\n"
    u"    inner = new_map()\n"
    u"    inner['node'] = node\n"
    u"    node.ref = new_list()\n"
    u"    node.ref.append(inner)\n"
    u"    return node\n"
    u"def as_key():\n"
    u"    node = Node()\n"
    u"    node.ref = new_map()\n"
    u"    node.ref[node] = new_list()\n"
    u"    return node\n"
    u"def as_member():\n"
    u"    node = Node()\n"
    u"    node.ref = new_basket()\n"
    u"    node.ref.extra = node\n"
    u"    return node\n"
    u"def in_member_list():\n"
    u"    node = Node()\n"
    u"    node.ref = new_basket()\n"
    u"    node.ref.extra = [node]\n"
    u"    return node\n"
    u"def through_iterator():\n"
    u"    node = Node()\n"
    u"    items = new_list()\n"
    u"    node.ref = iter(items)\n"
    u"    items.append(node)\n"
    u"    return node\n"
    u"def through_light_method():\n"
    u"    node = Node()\n"
    u"    basket = new_basket()\n"
    u"    node.ref = basket.weigh\n"
    u"    basket.slot = node\n"
    u"    return node\n"
    u"def through_bound_function():\n"
    u"    node = Node()\n"
    u"    basket = new_basket()\n"
    u"    basket.extra = 0\n"
    u"    node.ref = basket.weigh\n"
    u"    basket.slot = node\n"
    u"    return node\n"
    u"def through_light_method_asked_for_more():\n"
    u"    node = Node()\n"
    u"    basket = new_basket()\n"
    u"    node.ref = basket.weigh\n"
    u"    node.ref.__doc__\n"
    u"    basket.slot = node\n"
    u"    return node\n"
    u"makers = (in_list, in_nested_map, as_key, as_member, in_member_list, through_iterator, through_light_method,\n"
    u"          through_bound_function, through_light_method_asked_for_more)\n";

TEST(CycleCollectionTest, CyclesThroughHostContainersAreCollected) {
  const Any result = run((std::u16string(k_cycle_makers) +
                          u"out = []\n"
                          u"for make in makers:\n"
                          u"    node = make()\n"
                          u"    alive = weakref.ref(node)\n"
                          u"    del node\n"
                          u"    gc.collect()\n"
                          u"    out.append(f'{make.__name__}: {alive() is None}')\n"
                          u"return ', '.join(out)")
                             .c_str());
  EXPECT_EQ(text_of(result),
            "in_list: True, in_nested_map: True, as_key: True, as_member: True, in_member_list: True, "
            "through_iterator: True, through_light_method: True, through_bound_function: True, "
            "through_light_method_asked_for_more: True");
}

TEST(CycleCollectionTest, HundredThousandCyclesLeaveNothingBehind) {
  const std::u16string code = std::u16string(k_cycle_makers) +
                              u"for i in range(count):\n"
                              u"    makers[i % len(makers)]()\n"
                              u"gc.collect()\n";
  const auto batch = [&](int count) {
    const HashMap_Generic locals = cycle_helpers();
    locals.put(String(u"count"), Integer(count));
    const Any result = evaluate(String(code), locals, None(), None());
    ASSERT_TRUE(result.is_none()) << testing::message_of(result);
  };
  batch(3000);  // warm-up: caches and free lists settle
  std::int64_t blocks_before = 0;
  {
    gil_guard gil;
    blocks_before = allocated_python_blocks();
  }
  const std::int64_t objects_before = live_object_count();
  batch(100000);
  gil_guard gil;
  // Uncollected, each cycle keeps a node, its dictionary, a wrapper and
  // host objects: hundreds of thousands of blocks and objects.
  EXPECT_LE(allocated_python_blocks() - blocks_before, 100);
  EXPECT_LE(live_object_count() - objects_before, 100);
}

TEST(CycleCollectionTest, ContainersTheHostAlsoHoldsKeepTheirPythonObjects) {
  const Any result = run((std::u16string(k_cycle_makers) +
                          u"node = Node()\n"
                          u"node.data = 'intact'\n"
                          u"node.ref = new_list()\n"
                          u"node.ref.append(node)\n"
                          u"hold(node.ref)\n"
                          u"alive = weakref.ref(node)\n"
                          u"del node\n"
                          u"gc.collect()\n"
                          u"kept = alive()\n"
                          u"state = 'kept' if kept is not None and kept.data == 'intact' and kept.ref[0] is kept "
                          u"else 'lost'\n"
                          u"del kept\n"
                          u"release()\n"
                          u"gc.collect()\n"
                          u"return state + (', then collected' if alive() is None else ', still alive')")
                             .c_str());
  EXPECT_EQ(text_of(result), "kept, then collected");
  // The same with a nested container the host holds: the outer list is
  // the wrapper's alone, the inner one is not.
  const Any nested = run((std::u16string(k_cycle_makers) +
                          u"node = Node()\n"
                          u"inner = new_list()\n"
                          u"inner.append(node)\n"
                          u"hold(inner)\n"
                          u"node.ref = new_list()\n"
                          u"node.ref.append(inner)\n"
                          u"del inner\n"
                          u"alive = weakref.ref(node)\n"
                          u"del node\n"
                          u"gc.collect()\n"
                          u"state = 'kept' if alive() is not None and alive().ref[0][0] is alive() else 'lost'\n"
                          u"release()\n"
                          u"gc.collect()\n"
                          u"return state + (', then collected' if alive() is None else ', still alive')")
                             .c_str());
  EXPECT_EQ(text_of(nested), "kept, then collected");
}

// The collector sees the members attached to an instance, as it sees a
// Python object's attributes, unless the host holds the instance too.
TEST(CycleCollectionTest, MembersAttachedToInstancesAreSeenWhileOnlyTheWrapperHoldsThem) {
  const Any result = run((std::u16string(k_cycle_makers) +
                          u"basket = new_basket()\n"
                          u"node = Node()\n"
                          u"basket.extra = node\n"
                          u"basket.more = [node]\n"
                          u"def seen():\n"
                          u"    found = gc.get_referents(basket)\n"
                          u"    mine = sum(r is node or (type(r) is list and r[0] is node) for r in found)\n"
                          u"    return mine, len(found)\n"
                          u"alone = seen()\n"
                          u"hold(basket)\n"
                          u"held = seen()\n"
                          u"release()\n"
                          u"return f'{alone} {held} {seen()}'")
                             .c_str());
  EXPECT_EQ(text_of(result), "(2, 2) (0, 0) (2, 2)");
}

// The collector may empty a wrapper before the wrapper dies; it must leave
// the record then, or a later object at the same address would be handed
// that dead wrapper.
TEST(CycleCollectionTest, WrappersTheCollectorEmptiesLeaveTheRecord) {
  std::size_t recorded_before = 0;
  {
    gil_guard gil;
    recorded_before = recorded_wrapper_count();
  }
  // Both orders of making the wrapper and the Python object, so that the
  // collector meets the wrapper first in one of them.
  const Any result = run((std::u16string(k_cycle_makers) +
                          u"def list_first():\n"
                          u"    ref = new_list()\n"
                          u"    node = Node()\n"
                          u"    node.ref = ref\n"
                          u"    ref.append(node)\n"
                          u"for i in range(500):\n"
                          u"    list_first()\n"
                          u"    in_list()\n"
                          u"gc.collect()\n"
                          u"wrong = 0\n"
                          u"for i in range(2000):\n"
                          u"    fresh = new_list()\n"
                          u"    fresh.append(i)\n"
                          u"    wrong += len(fresh) != 1 or fresh[0] != i\n"
                          u"return str(wrong)")
                             .c_str());
  EXPECT_EQ(text_of(result), "0");
  gil_guard gil;
  EXPECT_LE(recorded_wrapper_count(), recorded_before + 5);
}

}  // namespace
}  // namespace vesk::python
