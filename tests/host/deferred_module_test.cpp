// Sub-modules registered to be made on their first lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

namespace {

// Turns modules into UTF-8 names so that listings can be compared as std::string.
std::vector<std::string> names_of(const std::vector<Module>& listed) {
  std::vector<std::string> names;
  for (const Module& module : listed) names.push_back(module.name().toUTF8());
  return names;
}

bool listed(const std::vector<Module>& modules, std::string_view name) {
  const auto names = names_of(modules);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the list of String names that register_deferred_modules takes.
std::vector<String> texts(std::initializer_list<const char16_t*> names) {
  std::vector<String> result;
  for (const char16_t* name : names) result.emplace_back(name);
  return result;
}

// Registers two deferred names between two modules that are made at once. Nothing is made until
// one of the two is looked up. That lookup makes both through a single maker call, and modules()
// then lists them in registration order.
TEST(DeferredModuleTest, MadeOnFirstLookupInTheirRegistrationPlace) {
  // first exists before the registration, so the ordering check at the end can show that the
  // deferred names come after it.
  ASSERT_TRUE(Module::cast(force(get_module("deferred_place.first"))));
  std::atomic<int> makings{0};
  // The maker reports success with its return value. It makes the modules itself through
  // get_module, and those inner lookups must not call the maker again.
  const Any registered = register_deferred_modules(texts({u"deferred_place.a", u"deferred_place.b"}), [&makings] {
    ++makings;
    // The maker's own lookups make plain modules and find what it made.
    const auto a = Module::cast(force(get_module("deferred_place.a")));
    const auto b = Module::cast(force(get_module("deferred_place.b")));
    return a && b && find_module(String(u"deferred_place.a")) && a->name() == u"deferred_place.a";
  });
  ASSERT_FALSE(Error::cast(registered));
  ASSERT_TRUE(Module::cast(force(get_module("deferred_place.later"))));

  // made_modules lists only modules that exist, so the deferred ones are absent and the maker
  // count is still zero.
  EXPECT_FALSE(listed(made_modules(), "deferred_place.a"));
  EXPECT_TRUE(listed(made_modules(), "deferred_place.later"));
  EXPECT_EQ(makings, 0);

  // Looking up b runs the maker, which makes a as well, so the later lookups of a and b do not run
  // it again.
  const auto b = find_module(String(u"deferred_place.b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(makings, 1);
  EXPECT_TRUE(find_module(String(u"deferred_place.a")));
  EXPECT_TRUE(force(get_module("deferred_place.b")).same(*b));
  EXPECT_EQ(makings, 1);

  // Other tests add modules too, so only the names with this test's prefix are kept for the
  // comparison.
  auto names = names_of(modules());
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !name.starts_with("deferred_place."); }),
              names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deferred_place.first", "deferred_place.a", "deferred_place.b",
                                             "deferred_place.later"}));
}

// A listing of every module makes them; one of the made modules does not.
TEST(DeferredModuleTest, ModulesListsThemMadeWhereMadeModulesLeavesThemOut) {
  // Listing every module with modules() runs the maker once, and after that made_modules shows the
  // module as well.
  std::atomic<int> makings{0};
  ASSERT_FALSE(Error::cast(register_deferred_modules(texts({u"deferred_listing.x"}), [&makings] {
    ++makings;
    return Module::cast(force(get_module("deferred_listing.x"))).has_value();
  })));
  EXPECT_FALSE(listed(made_modules(), "deferred_listing.x"));
  EXPECT_EQ(makings, 0);
  EXPECT_TRUE(listed(modules(), "deferred_listing.x"));
  EXPECT_EQ(makings, 1);
  EXPECT_TRUE(listed(made_modules(), "deferred_listing.x"));
}

// A maker that returns false leaves the name deferred: get_module yields an Error, and the next
// lookup calls the maker again. Here the first call fails and the second succeeds, and later
// lookups reuse what the second call made.
TEST(DeferredModuleTest, AMakingThatFailsLeavesThemToTheNextLookup) {
  std::atomic<int> makings{0};
  ASSERT_FALSE(Error::cast(register_deferred_modules(texts({u"deferred_retry.m"}), [&makings] {
    if (++makings == 1) return false;
    return Module::cast(force(get_module("deferred_retry.m"))).has_value();
  })));
  // Not an empty module in place of the one the maker would make.
  EXPECT_TRUE(Error::cast(force(get_module("deferred_retry.m"))));
  EXPECT_EQ(makings, 1);
  const auto made = find_module(String(u"deferred_retry.m"));
  ASSERT_TRUE(made);
  EXPECT_EQ(makings, 2);
  EXPECT_TRUE(force(get_module("deferred_retry.m")).same(*made));
  EXPECT_EQ(makings, 2);
}

// Registration returns an Error for a name without a dot, for a name with an empty segment and for
// an empty name.
TEST(DeferredModuleTest, OnlySubModulesWithValidNamesAreDeferred) {
  const auto never = [] { return false; };
  for (const char16_t* name : {u"deferred_top", u"deferred..bad", u""}) {
    SCOPED_TRACE(String(name).toUTF8());
    EXPECT_TRUE(Error::cast(register_deferred_modules(texts({name}), never)));
  }
  // A name registered already keeps its module.
  const auto kept = Module::cast(force(get_module("deferred_kept.m")));
  ASSERT_TRUE(kept);
  // For a name that already has a module, registration succeeds but that module stays in place and
  // the maker is not used.
  ASSERT_FALSE(Error::cast(register_deferred_modules(texts({u"deferred_kept.m"}), never)));
  const auto found = find_module(String(u"deferred_kept.m"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->same(*kept));
}

// Two threads looking up at once: both get the one module, made once; the
// maker's once-guard keeps the second waiting.
TEST(DeferredModuleTest, ConcurrentFirstLookupsGetTheOneModuleMadeOnce) {
  // These are static so the maker lambda can reach them without capturing. A thread that arrives
  // during the 50 ms sleep blocks in call_once until the first thread finishes.
  static std::once_flag once;
  static std::atomic<int> bodies{0};
  ASSERT_FALSE(Error::cast(register_deferred_modules(texts({u"deferred_race.m"}), [] {
    std::call_once(once, [] {
      ++bodies;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)get_module("deferred_race.m");
    });
    return true;
  })));
  constexpr int thread_count = 4;
  std::vector<Any> seen(thread_count);
  std::vector<std::thread> threads;
  // Even threads use get_module and odd threads use find_module, so both lookup paths race on the
  // same first making.
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&seen, i] {
      if (i % 2 == 0) {
        seen[i] = force(get_module("deferred_race.m"));
      } else if (auto found = find_module(String(u"deferred_race.m"))) {
        seen[i] = *found;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // seen[0] came from get_module and must be a module. Every other slot must be that same object,
  // which also fails if an odd thread's find_module came back empty.
  ASSERT_TRUE(Module::cast(seen[0]));
  for (const Any& module : seen) EXPECT_TRUE(module.same(seen[0]));
  EXPECT_EQ(bodies, 1);
}

}  // namespace
