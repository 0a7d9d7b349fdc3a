/*
 * Tests lazy values, weak references and externals. A Lazy_Generic computes once even when threads
 * race, and keeps either the value or an Error from a throw. force follows chains of lazies, and
 * the class of a lazy is the generic specialised by its declared value type. Weak references give
 * their target only while a strong handle exists and never keep an ending instance alive. The leak
 * checks run an exercise twice and compare live_object_count around the second run, since the
 * first run creates classes that stay alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

// Eight threads call evaluate on one lazy; the computation must run once and every thread must get
// the same object, checked with same.
TEST(LazyTest, EvaluatesOnceForAllThreads) {
  std::atomic<int> runs{0};
  const Lazy_Generic lazy = Lazy_Generic::make([&runs] {
    runs.fetch_add(1);
    return Any(String(u"computed"));
  });
  constexpr int thread_count = 8;
  std::vector<Any> results(thread_count);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int i = 0; i < thread_count; ++i) {
    // Each thread writes only its own slot, so results needs no lock; lazy and results are
    // captured by reference and stay valid because every thread is joined before they leave scope.
    threads.emplace_back([&results, &lazy, i] { results[i] = lazy.evaluate(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(String::cast(results[0]));
  for (const Any& result : results) EXPECT_TRUE(result.same(results[0]));
}

// A thrown exception becomes an Error whose message contains the exception text. A second evaluate
// returns that same Error and does not run the computation again.
TEST(LazyTest, ThrowingComputationYieldsOneError) {
  int runs = 0;
  const Lazy_Generic lazy = Lazy_Generic::make([&runs]() -> Any {
    ++runs;
    throw std::runtime_error("no value today");
  });
  const auto error = Error::cast(lazy.evaluate());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message().contains(u"no value today")) << error->message().toUTF8();
  EXPECT_TRUE(lazy.evaluate().same(*error));
  EXPECT_EQ(runs, 1);
}

// evaluate unwraps one level, so outer.evaluate() is inner itself, while force keeps going until
// it reaches a value that is not lazy, here 3. Plain values and None come back from force
// unchanged.
TEST(LazyTest, ForceFollowsChains) {
  const Lazy_Generic inner = Lazy_Generic::make([] { return Any(Integer(3)); }, Type::of(Integer::getClass()));
  const Lazy_Generic outer = Lazy_Generic::make([inner] { return Any(inner); });
  const auto value = Integer::cast(force(outer));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value(), 3);
  EXPECT_TRUE(outer.evaluate().same(inner));

  const Integer plain(4);
  EXPECT_TRUE(force(plain).same(plain));
  EXPECT_TRUE(force(Any()).is_none());
  EXPECT_FALSE(Lazy_Generic::cast(plain));
  EXPECT_TRUE(Lazy_Generic::cast(Any(outer)));
}

// A lazy made with a value type has as its class the generic instance for that type, whose generic
// definition is the Lazy_Generic class; value_type reports the type given to make.
TEST(LazyTest, ClassIsTheSpecialisationForItsType) {
  const Type integer = Type::of(Integer::getClass());
  const Lazy_Generic lazy = Lazy_Generic::make([] { return Any(Integer(1)); }, integer);
  const Class_Generic cls = raw_class_of(lazy);
  EXPECT_TRUE(cls.is(Lazy_Generic::genericInstance(integer)));
  EXPECT_TRUE(cls.genericDefinition().is(Lazy_Generic::getClass()));
  EXPECT_TRUE(Lazy_Generic::getClass().isGenericDefinition());
  EXPECT_EQ(lazy.as<object_value_lazy>()->value_type(), integer);
}

// The exercise covers a lazy that evaluated, one that threw, and one never evaluated, each dropped
// when the lambda returns; the live count must not grow.
TEST(LazyTest, ValuesAndCapturesAreReleased) {
  const auto exercise = [] {
    const String captured(u"captured");
    const Lazy_Generic evaluated = Lazy_Generic::make([captured] { return Any(captured); });
    EXPECT_TRUE(evaluated.evaluate().same(captured));
    EXPECT_TRUE(raw_class_of(evaluated).isDescendantOf(Lazy_Generic::getClass()));
    const Lazy_Generic failing = Lazy_Generic::make([]() -> Any { throw std::runtime_error("x"); });
    EXPECT_TRUE(Error::cast(failing.evaluate()));
    (void)Lazy_Generic::make([captured] { return Any(captured); });
  };
  exercise();  // makes the classes involved, which live on
  const auto before = live_object_count();
  exercise();
  EXPECT_EQ(live_object_count(), before);
}

// The weak reference does not keep the target: target() gives the object while any strong handle
// remains, here copy after target is reset, and None once the last handle goes.
TEST(WeakReferenceTest, TargetIsNoneOnceTheLastStrongHandleGoes) {
  Any target = String(u"short-lived");
  const WeakReference weak(target);
  Any copy = target;
  EXPECT_TRUE(weak.target().same(target));
  target.reset();
  EXPECT_TRUE(weak.target().same(copy));
  copy.reset();
  EXPECT_TRUE(weak.target().is_none());
  EXPECT_TRUE(WeakReference(Any()).target().is_none());
  EXPECT_TRUE(WeakReference::cast(Any(weak)));
  EXPECT_FALSE(WeakReference::cast(Integer(1)));
}

// The exercise covers a weak reference dropped before its target, two weak references to one
// target, and a target that dies while a weak reference to it remains.
TEST(WeakReferenceTest, NothingLeaksWhicheverGoesFirst) {
  const auto exercise = [] {
    {
      const Any target = String(u"outlives");
      { const WeakReference weak(target); }
      const WeakReference first(target);
      const WeakReference second(target);
      EXPECT_TRUE(first.target().same(second.target()));
      EXPECT_TRUE(raw_class_of(first).is(WeakReference::getClass()));
    }
    Any target = String(u"dies first");
    const WeakReference weak(target);
    target.reset();
    EXPECT_TRUE(weak.target().is_none());
  };
  exercise();  // makes the classes involved, which live on
  const auto before = live_object_count();
  exercise();
  EXPECT_EQ(live_object_count(), before);
}

// A finaliser that makes a weak reference to its instance: the instance is
// ending, so the reference gives nothing, then or later, and the instance
// is not kept.
TEST(WeakReferenceTest, OneMadeByAFinaliserNeverGivesTheInstance) {
  // These are static so the finaliser lambda, which captures nothing, can reach them; they are
  // reset first so a rerun starts from zero.
  static std::vector<WeakReference> made;
  static int given = 0;
  made.clear();
  given = 0;
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("WeaklySeen")
          .add_entry(entry_finaliser, finaliser([](const Any& instance) {
                       // The weak reference is made while the instance is being finalised; given
                       // counts any case where it still yields the instance.
                       made.emplace_back(instance);
                       if (!made.back().target().is_none()) ++given;
                     }))
          .defclass_impl());
  const auto before = live_object_count();
  { const Any instance = cls.create(); }
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(given, 0);
  EXPECT_TRUE(made.back().target().is_none());
  // The weak references are dropped before counting, so only the instance's own release is
  // measured.
  made.clear();
  EXPECT_EQ(live_object_count(), before);
}

// The loader runs only when load is called, not at construction; an External with no loader gives
// None.
TEST(ExternalTest, LoadsOnDemand) {
  int loads = 0;
  const External external([&loads] {
    ++loads;
    return Any(Integer(9));
  });
  EXPECT_EQ(loads, 0);
  const auto value = Integer::cast(external.load());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value(), 9);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(External::cast(Any(external)));
  EXPECT_FALSE(External::cast(Integer(1)));
  EXPECT_TRUE(raw_class_of(external).is(External::getClass()));
  EXPECT_TRUE(External(nullptr).load().is_none());
}
