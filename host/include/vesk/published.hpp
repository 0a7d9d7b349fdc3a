// A value that threads read without a lock while one writer at a time
// replaces it: each change is made on a copy, which is then published with
// a release store. Readers take the current copy with one acquire load.
//
// Earlier copies stay until the owner goes: readers may still hold
// references into them (class member tables are handed out by reference).
// The cost is memory for values that change after they were shared; a
// value nobody else can see yet is changed in place instead.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/spinlock.hpp"

namespace vesk {

template <class T>
class published {
 public:
  published() = default;
  published(const published&) = delete;
  published& operator=(const published&) = delete;
  ~published() = default;

  const T& get() const noexcept { return *current_.load(std::memory_order_acquire); }

  // Applies `change` to the value: in place while `in_place` (the owner is
  // still private to this thread), else to a copy that is then published.
  template <class Change>
  void update(bool in_place, Change&& change) {
    std::lock_guard guard(write_lock_);
    T* current = current_.load(std::memory_order_relaxed);
    if (in_place) {
      change(*current);
      return;
    }
    auto next = std::make_unique<T>(*current);
    change(*next);
    current_.store(next.get(), std::memory_order_release);
    versions_.push_back(std::move(next));
  }

 private:
  T first_{};
  std::atomic<T*> current_{&first_};
  spinlock write_lock_;
  std::vector<std::unique_ptr<T>> versions_;  // guarded by write_lock_
};

}  // namespace vesk
