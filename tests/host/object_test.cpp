/*
 * Tests the shared handle `Any` over runtime objects. Copies and moves share one object that is
 * destroyed exactly once. Weak anchors racing the last release never return a destroyed object,
 * and the empty handle behaves as None. Very long chains and self-containing lists neither
 * overflow the stack on destruction nor compare forever. The deep cases run through
 * `run_in_child`, so a crash shows up as a nonzero signal in the outcome. `live_object_count` is
 * read before and after to show that nothing is left alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Counts its own destructions, to show exactly-once destruction.
class counted final : public object_value {
 public:
  explicit counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~counted() override { destroyed_.fetch_add(1); }
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return any_class(); }

 private:
  // Held by reference, so the atomic counter must outlive the object; each test declares it before
  // the handle.
  std::atomic<int>& destroyed_;
};

TEST(ObjectTest, HandlesShareOneObjectAndDestroyItOnce) {
  std::atomic<int> destroyed{0};
  // Taken as a baseline, so objects that other tests or the runtime keep alive do not affect the
  // check.
  const std::int64_t before = live_object_count();
  {
    Any original = Any::make<counted>(destroyed);
    EXPECT_EQ(live_object_count(), before + 1);
    Any copy = original;
    Any moved = std::move(copy);
    EXPECT_TRUE(copy.is_none());
    EXPECT_TRUE(moved.same(original));
    // The count is 2 because `original` and `moved` share it; the move left `copy` empty rather
    // than adding a third share.
    EXPECT_EQ(original.get()->use_count(), 2U);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(live_object_count(), before);
}

TEST(ObjectTest, ConcurrentCopiesKeepTheCountExact) {
  std::atomic<int> destroyed{0};
  Any shared = Any::make<counted>(destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      // Each iteration adds two shares and drops both, so after 4 × 20000 iterations an exact
      // count must be back to the one share held by `shared`.
      for (int i = 0; i < 20000; ++i) {
        Any copy = shared;
        Any again(copy);
        again.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.get()->use_count(), 1U);
  EXPECT_EQ(destroyed.load(), 0);
  shared.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ObjectTest, WeakLocksRacingTheLastReleaseNeverRevive) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    Any strong = Any::make<counted>(destroyed);
    weak_anchor* anchor = strong.get()->anchor();
    // The extra retain keeps the anchor itself usable after the object dies, so the `lock` and
    // `release` after the join stay valid.
    anchor->retain();
    std::atomic<bool> go{false};
    std::thread locker([&] {
      // Spins until `go` so the locks start as close as possible to the `reset` on the main
      // thread.
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) {
        Any locked = anchor->lock();
        if (!locked.is_none()) {
          // A lock that succeeded must hold a share that the counter shows was not yet destroyed.
          EXPECT_EQ(destroyed.load(), 0);
        }
      }
    });
    go.store(true);
    strong.reset();
    locker.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(anchor->lock().is_none());
    anchor->release();
  }
}

TEST(ObjectTest, NoneIsTheEmptyHandle) {
  Any none;
  EXPECT_TRUE(none.is_none());
  EXPECT_EQ(none.type(), ObjectType::None);
  EXPECT_TRUE(raw_class_of(none).same(None::getClass()));
  EXPECT_EQ(display(none), u"None");
  EXPECT_EQ(hash_of(none), 0U);
  EXPECT_LT(compare_objects(none, Integer(0)), 0);
}

// Each link holds the only share of the next, so dropping the head ends
// every link; in a child, as a recursion per link overflows the stack.
TEST(ObjectTest, LongChainsOfContainersEndWithoutDeepRecursion) {
  static const field_ident_untyped f_next("$next");
  static const Class_Generic link_class = *Class_Generic::cast(
      class_builder_base("ChainLink").add_entry(entry_field, field_builder("$next")).defclass_impl());
  struct chain {
    const char* name;
    Any (*wrap)(const Any& inner);
  };
  const chain chains[] = {
      {"list", [](const Any& inner) -> Any { return List_Generic(Type::untyped(), {inner}); }},
      {"tuple", [](const Any& inner) -> Any { return Tuple_Generic({inner}); }},
      {"map",
       [](const Any& inner) -> Any {
         HashMap_Generic map;
         map.put(Integer(1), inner);
         return map;
       }},
      {"instance",
       [](const Any& inner) -> Any {
         Any link = link_class.create();
         link.setFieldValue(f_next, inner);
         return link;
       }},
  };
  for (const chain& c : chains) {
    const auto outcome = testing::run_in_child([&c] {
      // Makes the first-use objects beforehand, so they are not counted as left over against
      // `before`.
      c.wrap(Any());  // makes what the first use makes once (classes)
      const std::int64_t before = live_object_count();
      {
        Any head;
        // After each assignment, the old head's only share is held by the new link, so leaving the
        // scope ends all 300000 links in one cascade.
        for (int i = 0; i < 300000; ++i) head = c.wrap(head);
      }
      return std::string(live_object_count() == before ? "all ended" : "some left");
    });
    EXPECT_EQ(outcome.signal, 0) << c.name;
    EXPECT_EQ(outcome.output, "all ended") << c.name;
  }
}

TEST(ObjectTest, ComparisonsTooDeepOrCyclicThrowRecursionErrors) {
  const auto outcome = testing::run_in_child([] {
    const auto nested = [](int depth) {
      Any value = Integer(0);
      for (int i = 0; i < depth; ++i) value = List_Generic(Type::untyped(), {value});
      return value;
    };
    const auto thrown = [](auto&& compare) -> std::string {
      try {
        return "answered " + std::to_string(compare());
      } catch (const recursion_error& e) {
        return e.what();
      }
    };
    const List_Generic a, b;
    // Each list contains itself, so comparing `a` with `b` never bottoms out and must raise a
    // recursion error.
    a.append(a);
    b.append(b);
    std::string report;
    // Depth 30000 must exceed the comparison limit, while depth 500 below it still answers
    // normally.
    report += thrown([&] { return compare_objects(nested(30000), nested(30000)); }) + "\n";
    report += thrown([&] { return static_cast<std::int64_t>(equal_objects(a, b)); }) + "\n";
    // Ordinary depths still compare, and a failure leaves nothing behind.
    report += thrown([&] { return compare_objects(nested(500), nested(500)); }) + "\n";
    report += thrown([&] { return compare_objects(nested(3), nested(4)) < 0 ? 1 : 0; });
    // Clearing breaks the self-references; without it the two lists keep themselves alive.
    a.clear();
    b.clear();
    return report;
  });
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.output,
            "maximum recursion depth exceeded in comparison\n"
            "maximum recursion depth exceeded in comparison\n"
            "answered 0\n"
            "answered 1");
}

}  // namespace
}  // namespace vesk
