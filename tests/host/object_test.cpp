#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
  std::atomic<int>& destroyed_;
};

TEST(ObjectTest, HandlesShareOneObjectAndDestroyItOnce) {
  std::atomic<int> destroyed{0};
  const std::int64_t before = live_object_count();
  {
    Any original = Any::make<counted>(destroyed);
    EXPECT_EQ(live_object_count(), before + 1);
    Any copy = original;
    Any moved = std::move(copy);
    EXPECT_TRUE(copy.is_none());
    EXPECT_TRUE(moved.same(original));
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
    anchor->retain();
    std::atomic<bool> go{false};
    std::thread locker([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) {
        Any locked = anchor->lock();
        if (!locked.is_none()) {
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

}  // namespace
}  // namespace vesk
