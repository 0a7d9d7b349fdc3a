#include "vesk/object.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Live objects are counted per thread, so that making and dropping a value
// costs no locked instruction; the count sums the threads' counters.
struct live_counter {
  std::atomic<std::int64_t> delta{0};  // written by its thread only
  live_counter* next_free = nullptr;
};

struct live_counters {
  std::mutex lock;
  std::vector<live_counter*> active;
  live_counter* free_list = nullptr;
  std::atomic<std::int64_t> settled{0};  // of finished threads, and of exits
};

live_counters& counters() {
  static auto* instance = new live_counters;  // used until the very end
  return *instance;
}

[[gnu::tls_model("initial-exec")]] thread_local live_counter* t_counter = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_counter_closed = false;

// Gives the thread's counter back when the thread ends.
struct counter_owner {
  counter_owner() = default;
  counter_owner(const counter_owner&) = delete;
  counter_owner& operator=(const counter_owner&) = delete;
  ~counter_owner() {
    live_counters& all = counters();
    std::lock_guard guard(all.lock);
    all.settled.fetch_add(t_counter->delta.exchange(0), std::memory_order_relaxed);
    std::erase(all.active, t_counter);
    t_counter->next_free = all.free_list;
    all.free_list = t_counter;
    t_counter = nullptr;
    t_counter_closed = true;
  }
};

// Only its own thread writes a counter: no locked instruction.
void add_live(live_counter& counter, std::int64_t change) noexcept {
  counter.delta.store(counter.delta.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

// The first count of a thread, and counts during its exit.
[[gnu::noinline]] void count_live_slowly(std::int64_t change) {
  if (!t_counter_closed) {
    live_counters& all = counters();
    {
      std::lock_guard guard(all.lock);
      if (all.free_list) {
        t_counter = std::exchange(all.free_list, all.free_list->next_free);
      } else {
        t_counter = new live_counter;
      }
      all.active.push_back(t_counter);
    }
    static thread_local counter_owner owner;
  }
  if (t_counter) {
    add_live(*t_counter, change);
  } else {
    counters().settled.fetch_add(change, std::memory_order_relaxed);
  }
}

void count_live(std::int64_t change) noexcept {
  if (t_counter) [[likely]] {
    add_live(*t_counter, change);
  } else {
    count_live_slowly(change);
  }
}

// Ending an object's life drops its shares of the objects it holds, which
// may end theirs: a chain of nested lists would recurse once per link.
// Past a small depth the objects wait in a per-thread list instead, which
// the outermost release works off. Plain data, so that releases during the
// thread's exit still find it.
constexpr int k_max_release_depth = 64;

struct pending_releases {
  const object_value** items;
  std::size_t size;
  std::size_t capacity;
  int depth;

  // False when there is no memory for it; the caller then ends it at once.
  bool push(const object_value* object) noexcept {
    if (size == capacity) {
      const std::size_t grown = capacity ? capacity * 2 : 256;
      auto* more = new (std::nothrow) const object_value*[grown];
      if (!more) return false;
      std::copy_n(items, size, more);
      delete[] items;
      items = more;
      capacity = grown;
    }
    items[size++] = object;
    return true;
  }
  const object_value* pop() noexcept { return size ? items[--size] : nullptr; }
  void release_memory() noexcept {
    delete[] items;
    items = nullptr;
    capacity = 0;
  }
};

[[gnu::tls_model("initial-exec")]] constinit thread_local pending_releases t_pending{};

class anchor_guard {
 public:
  explicit anchor_guard(std::atomic_flag& flag) noexcept : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~anchor_guard() { flag_.clear(std::memory_order_release); }
  anchor_guard(const anchor_guard&) = delete;
  anchor_guard& operator=(const anchor_guard&) = delete;

 private:
  std::atomic_flag& flag_;
};
}  // namespace

std::int64_t live_object_count() noexcept {
  live_counters& all = counters();
  std::lock_guard guard(all.lock);
  std::int64_t total = all.settled.load(std::memory_order_relaxed);
  for (const live_counter* counter : all.active) total += counter->delta.load(std::memory_order_relaxed);
  return total;
}

object_value::object_value() noexcept { count_live(1); }

object_value::~object_value() {
  if (weak_anchor* anchor = anchor_.load(std::memory_order_acquire)) {
    anchor->detach();
    anchor->release();
  }
  count_live(-1);
}

std::uint64_t object_value::hash_value() const noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

bool object_value::equals(const object_value& other) const noexcept { return this == &other; }

int object_value::visit_children(child_visitor /*visit*/, void* /*context*/) const noexcept { return 0; }

std::partial_ordering object_value::compare_value(const object_value& /*other*/) const noexcept {
  return std::partial_ordering::unordered;
}

void object_value::release() const noexcept {
  // The last share with no weak anchor: nobody else can reach the object,
  // so a plain store ends the count without a locked instruction.
  if (strong_.load(std::memory_order_acquire) == 1 && !anchor_.load(std::memory_order_acquire)) {
    strong_.store(0, std::memory_order_relaxed);
    end_life();
    return;
  }
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) end_life();
}

void object_value::end_life() const noexcept {
  pending_releases& pending = t_pending;
  if (pending.depth >= k_max_release_depth && pending.push(this)) return;
  ++pending.depth;
  on_release_last_strong();
  if (pending.depth == 1) {
    while (const object_value* next = pending.pop()) next->on_release_last_strong();
    pending.release_memory();
  }
  --pending.depth;
}

bool object_value::try_retain() const noexcept {
  std::uint32_t count = strong_.load(std::memory_order_relaxed);
  while (count != 0) {
    if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void object_value::on_release_last_strong() const noexcept {
  if (anchor_.load(std::memory_order_acquire)) {
    // A weak lock takes a share only from a nonzero count, under the
    // anchor's lock; once detached, none can be taken.
    detach_weak_references();
    if (strong_.load(std::memory_order_acquire) != 0) return;
  }
  delete this;
}

void object_value::detach_weak_references() const noexcept {
  weak_anchor* current = anchor_.load(std::memory_order_acquire);
  if (!current) {
    // An anchor that is already cut: weak references made later (by a
    // finaliser) take it and never reach the object.
    auto* cut = new (std::nothrow) weak_anchor(nullptr);
    if (!cut) return;
    if (anchor_.compare_exchange_strong(current, cut, std::memory_order_acq_rel)) return;
    delete cut;
  }
  current->detach();
}

weak_anchor* object_value::anchor() const {
  weak_anchor* current = anchor_.load(std::memory_order_acquire);
  if (current) return current;
  auto* fresh = new weak_anchor(this);
  if (anchor_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return current;
}

Any weak_anchor::lock() const noexcept {
  anchor_guard guard(busy_);
  if (target_ && target_->try_retain()) {
    Any result(target_);
    target_->release();
    return result;
  }
  return {};
}

void weak_anchor::detach() noexcept {
  anchor_guard guard(busy_);
  target_ = nullptr;
}

void weak_anchor::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace vesk
