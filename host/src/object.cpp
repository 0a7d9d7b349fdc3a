/*
 * Counts live object_value instances, gives each object identity-based hashing and equality with
 * no ordering, and manages its strong count together with a weak_anchor that is made on first
 * request. When the last strong share is released, on_release_last_strong first detaches the
 * anchor under the anchor's spin lock. A weak_anchor::lock running at that moment either revives
 * the object first, in which case the delete is skipped, or finds its target already cleared. The
 * destructor also detaches the anchor and drops the object's share of it, and the anchor deletes
 * itself when its own count reaches zero.
 */
#include "vesk/object.hpp"

#include "vesk/class.hpp"

namespace vesk {
namespace {
std::atomic<std::int64_t> g_live_objects{0};

// A spin lock held for one scope: it busy-waits on the flag with acquire ordering and clears it
// with release, so writes made under the guard are seen by the next holder.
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

std::int64_t live_object_count() noexcept { return g_live_objects.load(std::memory_order_relaxed); }

object_value::object_value() noexcept { g_live_objects.fetch_add(1, std::memory_order_relaxed); }

object_value::~object_value() {
  if (weak_anchor* anchor = anchor_.load(std::memory_order_acquire)) {
    anchor->detach();
    anchor->release();
  }
  g_live_objects.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t object_value::hash_value() const noexcept {
  // The hash is the object's address, which matches equals() below, where two objects are equal
  // only when they are the same object.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

bool object_value::equals(const object_value& other) const noexcept { return this == &other; }

std::partial_ordering object_value::compare_value(const object_value& /*other*/) const noexcept {
  return std::partial_ordering::unordered;
}

void object_value::release() const noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this call dropped the last strong
  // share.
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) on_release_last_strong();
}

bool object_value::try_retain() const noexcept {
  std::uint32_t count = strong_.load(std::memory_order_relaxed);
  // The loop never raises a count of zero, so an object whose last share is already gone cannot be
  // revived; a failed compare_exchange_weak reloads count and tries again.
  while (count != 0) {
    if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void object_value::on_release_last_strong() const noexcept {
  if (weak_anchor* anchor = anchor_.load(std::memory_order_acquire)) {
    // A weak lock may have revived the object between the count reaching
    // zero and here; detach() settles the race under the anchor's lock.
    anchor->detach();
    if (strong_.load(std::memory_order_acquire) != 0) return;
  }
  delete this;
}

weak_anchor* object_value::anchor() const {
  weak_anchor* current = anchor_.load(std::memory_order_acquire);
  if (current) return current;
  auto* fresh = new weak_anchor(this);
  // Two threads may race to install an anchor: on failure the CAS writes the winner's anchor into
  // current, and the loser deletes its own.
  if (anchor_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return current;
}

Any weak_anchor::lock() const noexcept {
  anchor_guard guard(busy_);
  // try_retain keeps the target alive while result is built from it; the share it took is then
  // released.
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
