// The host runtime shared by threads that all run at once: values, handles,
// identifiers, lazies, weak references and classes touched from several
// threads, with exact counts at the end. The races that crash run in a
// child with a deadline. Built with ThreadSanitizer too (scripts/test
// --thread), where the same cases look for data races.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "vesk/vesk.hpp"

namespace vesk {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int k_scale = 4;  // ThreadSanitizer runs several times slower
#else
constexpr int k_scale = 1;
#endif

// Runs `body` on `count` threads that start together; body(t) for thread t.
void on_threads(int count, const std::function<void(int)>& body) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void expect_clean_exit(const testing::child_outcome& outcome, const std::string& expected) {
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, 0) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(outcome.output, expected);
}

I_Invokable_Generic constant_function(std::int64_t value) {
  return method_builder_base("constant").assign_func([value] { return Integer(value); }).function();
}

// Registers `count` functions f0... into a new module while two threads
// read one that was there from the start and ones they saw added; the
// number of reads that missed.
int missed_module_reads(const std::string& name, int count) {
  const auto module = Module::cast(force(get_module(name)));
  if (!module) return -1;
  register_function(name, "f0", constant_function(0));
  std::atomic<int> added{1};
  std::atomic<int> missing{0};
  on_threads(3, [&](int t) {
    if (t == 0) {
      for (int i = 1; i < count; ++i) {
        register_function(name, "f" + std::to_string(i), constant_function(i));
        added.store(i + 1, std::memory_order_release);
      }
      return;
    }
    int round = 0;
    while (added.load(std::memory_order_acquire) < count || round < 100) {
      const int latest = added.load(std::memory_order_acquire) - 1;
      for (const int index : {0, latest, round % (latest + 1)}) {
        const Any value = module->propertyValue(property_ident_untyped::literal("f" + std::to_string(index)));
        if (!I_Invokable_Generic::cast(value)) missing.fetch_add(1);
      }
      // The whole table: at least what was there before this read began.
      std::size_t listed = 0;
      for (const auto& entry : raw_class_of(*module).properties()) listed += entry.second.property.is_none() ? 0 : 1;
      if (listed <= static_cast<std::size_t>(latest)) missing.fetch_add(1);
      ++round;
    }
  });
  return missing.load();
}

TEST(StressTest, ModuleMembersRegisteredBesideReaders) {
  const auto outcome = testing::run_in_child(
      [] {
        int missing = 0;
        for (int round = 0; round < 8; ++round) {
          missing += missed_module_reads("stress_members_" + std::to_string(round), 1000 / k_scale);
        }
        return "missing=" + std::to_string(missing);
      },
      std::chrono::seconds(120));
  expect_clean_exit(outcome, "missing=0");
}

// Adds methods and parents to a published class while two threads look
// them up; the number of lookups that saw something wrong.
int wrong_class_lookups(int count) {
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Growing")
          .add_entry(entry_methods, method_builder_base("m0").assign_func([](const Any&) { return 0; }))
          .defclass_impl());
  std::vector<Class_Generic> parents;
  parents.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    parents.push_back(*Class_Generic::cast(class_builder_base("Parent" + std::to_string(i)).defclass_impl()));
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  on_threads(3, [&](int t) {
    if (t == 0) {
      for (int i = 1; i < count; ++i) {
        cls.add_class_method_unsafe(method_ident_untyped::literal("m" + std::to_string(i)), constant_function(i));
        cls.add_parent_unsafe(parents[static_cast<std::size_t>(i)]);
      }
      done.store(true);
      return;
    }
    while (!done.load()) {
      if (!cls.definedMethod(method_ident_untyped::literal("m0"))) wrong.fetch_add(1);
      const std::vector<Class_Generic> seen = cls.parents();
      if (seen.size() >= static_cast<std::size_t>(count)) wrong.fetch_add(1);
      if (!seen.empty() && !seen.back().isAncestor(cls)) wrong.fetch_add(1);
      if (cls.definedMethods().empty()) wrong.fetch_add(1);
    }
  });
  if (cls.parents().size() != static_cast<std::size_t>(count - 1)) wrong.fetch_add(1);
  if (cls.definedMethods().size() != static_cast<std::size_t>(count)) wrong.fetch_add(1);
  return wrong.load();
}

TEST(StressTest, ClassMembersAddedBesideLookups) {
  const auto outcome = testing::run_in_child(
      [] {
        int wrong = 0;
        for (int round = 0; round < 20; ++round) wrong += wrong_class_lookups(500 / k_scale);
        return "wrong=" + std::to_string(wrong);
      },
      std::chrono::seconds(120));
  expect_clean_exit(outcome, "wrong=0");
}

// A weak reference racing the last release of an instance with a
// finaliser: it may give the instance while it lives, never once its
// finaliser has started.
TEST(StressTest, WeakReferencesNeverGiveAnInstanceBeingFinalised) {
  const auto outcome = testing::run_in_child(
      [] {
        // 0: alive, 1: finaliser running, 2: finalised.
        static std::atomic<int> state{0};
        const Class_Generic cls = *Class_Generic::cast(
            class_builder_base("Finalised")
                .add_entry(entry_finaliser, finaliser([](const Any&) {
                             state.store(1);
                             // A finaliser that takes a while, as one that drops foreign state does.
                             const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                             while (std::chrono::steady_clock::now() < until) {
                             }
                             state.store(2);
                           }))
                .defclass_impl());
        int late = 0;
        for (int round = 0; round < 2000 / k_scale; ++round) {
          state.store(0);
          Any instance = cls.create();
          const WeakReference weak(instance);
          std::atomic<bool> go{false};
          std::thread upgrader([&] {
            while (!go.load()) {
            }
            for (;;) {
              const Any target = weak.target();
              if (target.is_none()) break;
              if (state.load() != 0) ++late;
            }
          });
          go.store(true);
          instance.reset();
          upgrader.join();
          if (state.load() != 2) return std::string("not finalised");
        }
        return "late=" + std::to_string(late);
      },
      std::chrono::seconds(120));
  expect_clean_exit(outcome, "late=0");
}

TEST(StressTest, ContainersSharedByThreadsKeepExactCounts) {
  constexpr int threads = 6;
  const int each = 2000 / k_scale;
  const List_Generic list;
  const HashMap_Generic map;
  const HashSet_Generic set;
  on_threads(threads, [&](int t) {
    for (int i = 0; i < each; ++i) {
      const Integer mine(static_cast<std::int64_t>(t) * each + i);
      list.impl().append(mine);
      map.put(mine, Integer(i));
      set.impl().insert(Integer(i));  // the same values from every thread
      // Reads of what the others write.
      (void)list.impl().at(i / 2);
      (void)map.find(Integer(i));
      (void)set.impl().contains(Integer(i));
      if (i % 2 == 1) (void)map.impl().remove(mine);
    }
  });
  EXPECT_EQ(list.size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(map.size(), static_cast<std::size_t>(threads * each / 2));
  EXPECT_EQ(set.impl().size(), static_cast<std::size_t>(each));
}

TEST(StressTest, HandlesSharedAndDroppedAcrossThreadsLeaveNothingBehind) {
  // The classes and values the runtime makes on first use stay.
  (void)List_Generic(Type::untyped(), {Integer(0), String(u"x")});
  const std::int64_t before = live_object_count();
  {
    std::vector<Any> shared;
    shared.reserve(64);
    for (int i = 0; i < 64; ++i) shared.push_back(List_Generic(Type::untyped(), {Integer(i), String(u"x")}));
    std::vector<std::vector<Any>> handed(8);
    on_threads(8, [&](int t) {
      for (int round = 0; round < 200 / k_scale; ++round) {
        for (const Any& value : shared) handed[static_cast<std::size_t>(t)].push_back(value);
        handed[static_cast<std::size_t>(t)].clear();
      }
      for (const Any& value : shared) handed[static_cast<std::size_t>(t)].push_back(value);
    });
    shared.clear();
    // The last shares go on other threads.
    on_threads(8, [&](int t) { handed[static_cast<std::size_t>(t)].clear(); });
  }
  EXPECT_EQ(live_object_count(), before);
}

TEST(StressTest, IdentifiersInternedFromManyThreadsAreOne) {
  constexpr int names = 300;
  std::vector<std::vector<const void*>> seen(8);
  on_threads(8, [&](int t) {
    for (int i = 0; i < names; ++i) {
      const int index = (i + t * 37) % names;
      seen[static_cast<std::size_t>(t)].push_back(
          property_ident_untyped::literal("stress_ident_" + std::to_string(index)).data());
    }
  });
  for (int i = 0; i < names; ++i) {
    const void* expected = property_ident_untyped::literal("stress_ident_" + std::to_string(i)).data();
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>((i - t * 37 % names + names) % names)],
                expected);
    }
  }
}

TEST(StressTest, LazyValuesEvaluatedFromManyThreadsComputeOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    const Lazy_Generic lazy = Lazy_Generic::make([&runs] {
      runs.fetch_add(1);
      return Any(List_Generic());
    });
    std::vector<Any> results(8);
    on_threads(8, [&](int t) { results[static_cast<std::size_t>(t)] = lazy.evaluate(); });
    EXPECT_EQ(runs.load(), 1);
    for (const Any& result : results) EXPECT_TRUE(result.same(results.front()));
  }
}

// Classes defined on many threads at once from one shared base, then
// instantiated and called; specialisations asked for at once are one class.
TEST(StressTest, ClassesMadeFromManyThreads) {
  const Class_Generic base = *Class_Generic::cast(
      class_builder_base("Base")
          .add_entry(entry_methods, method_builder_base("twice")
                                        .assign_func([](const Any&, std::int64_t x) { return x * 2; })
                                        .signature("x"))
          .defclass_impl());
  std::atomic<int> wrong{0};
  on_threads(8, [&](int t) {
    for (int i = 0; i < 50 / k_scale; ++i) {
      const Class_Generic cls = *Class_Generic::cast(class_builder_base("Made" + std::to_string(t))
                                                         .add_entry(entry_bases, base)
                                                         .add_entry(entry_field, field_builder("$n", Type::untyped(), ""))
                                                         .defclass_impl());
      const Any instance = cls.create();
      const auto function = I_Invokable_Generic::cast(instance.boundMethod(method_ident_untyped::literal("twice")));
      const auto twice = function ? Integer::cast(function->invokeWith({Integer(i)})) : std::nullopt;
      if (!twice || twice->value() != 2 * static_cast<std::int64_t>(i)) wrong.fetch_add(1);
      if (!base.isAncestor(cls) || cls.field_count() != 1) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  const Type element = Type::of(base);
  std::vector<Class_Generic> same(8);
  on_threads(8, [&](int t) { same[static_cast<std::size_t>(t)] = HashSet_Generic::genericInstance(element); });
  for (const Class_Generic& cls : same) EXPECT_TRUE(cls.same(same.front()));
}

}  // namespace
}  // namespace vesk
