// A value that threads read without a lock while one writer at a time
// replaces it: changes are made on a copy, which is published with a
// release store; readers take the current copy with an acquire load.
//
// Published copies stay until the owner goes: readers may still hold
// references into them (class member tables are handed out by reference).
// So that a run of changes (a module gaining its members one by one) does
// not leave one copy per change, changes gather in a single pending copy,
// published by the next read; copies kept are then as many as the reads
// that came between changes. A value nobody else can see yet is changed in
// place instead.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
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

  const T& get() const noexcept {
    if (has_pending_.load(std::memory_order_acquire)) publish_pending();
    return *current_.load(std::memory_order_acquire);
  }

  // Applies `change` to the value: in place while `in_place` (the owner is
  // still private to this thread), else to the pending copy.
  template <class Change>
  void update(bool in_place, Change&& change) {
    std::lock_guard guard(write_lock_);
    const writer_mark mark(writer_);
    if (in_place && !pending_) {
      change(*current_.load(std::memory_order_relaxed));
      return;
    }
    if (!pending_) {
      // Room for it among the kept copies, so that publishing cannot fail.
      if (versions_.size() == versions_.capacity()) versions_.reserve(2 * versions_.size() + 1);
      pending_ = std::make_unique<T>(*current_.load(std::memory_order_relaxed));
    }
    change(*pending_);
    has_pending_.store(true, std::memory_order_release);
  }

 private:
  // A read from within a change on this thread (a finaliser run by a value
  // the change drops) sees the value as it was before the pending changes.
  void publish_pending() const noexcept {
    if (writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::lock_guard guard(write_lock_);
    if (!pending_) return;
    current_.store(pending_.get(), std::memory_order_release);
    versions_.push_back(std::move(pending_));
    has_pending_.store(false, std::memory_order_release);
  }

  struct writer_mark {
    explicit writer_mark(std::atomic<std::thread::id>& writer) : writer_(writer) {
      writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    writer_mark(const writer_mark&) = delete;
    writer_mark& operator=(const writer_mark&) = delete;
    ~writer_mark() { writer_.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id>& writer_;
  };

  T first_{};
  mutable std::atomic<T*> current_{&first_};
  mutable std::atomic<bool> has_pending_{false};
  mutable spinlock write_lock_;
  std::atomic<std::thread::id> writer_{};  // the thread changing the value
  mutable std::unique_ptr<T> pending_;                   // guarded by write_lock_
  mutable std::vector<std::unique_ptr<T>> versions_;  // guarded by write_lock_
};

}  // namespace vesk
