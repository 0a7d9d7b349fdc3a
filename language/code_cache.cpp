/*
 * Implements a least-recently-used cache: entries_ maps each key to its code and to an iterator
 * into ages_, which holds pointers to the map's own key strings, newest first. find moves a hit to
 * the front, and keep inserts at the front and then evicts from the back until both the count and
 * byte bounds hold.
 */
#include "language/code_cache.hpp"

#include "entry/interpreter_state.hpp"

#include <mutex>
#include <vector>

namespace vesk::python {

py_ref code_cache::find(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return {};
  // splice relinks the node in place, so the iterator stored in the entry stays valid.
  ages_.splice(ages_.begin(), ages_, found->second.age);
  return found->second.code.copy();
}

void code_cache::keep(const std::string& key, const py_ref& code) {
  if (key.size() > max_key_bytes_) return;
  std::vector<py_ref> evicted;  // released after the lock: a release may run Python code
  std::lock_guard guard(lock_);
  auto [position, inserted] = entries_.try_emplace(key, entry{code.copy(), {}});
  // An existing key keeps the code it first got.
  if (!inserted) return;
  ages_.push_front(&position->first);
  position->second.age = ages_.begin();
  bytes_ += key.size();
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    auto oldest = entries_.find(*ages_.back());
    bytes_ -= oldest->first.size();
    evicted.push_back(std::move(oldest->second.code));
    ages_.pop_back();
    entries_.erase(oldest);
  }
}

std::size_t code_cache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::size_t code_cache::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

namespace {

struct evaluation_cache : code_cache {
  // Up to 1024 programs and 64 MiB of keys, so a single key may take at most 4 MiB.
  evaluation_cache() : code_cache(1024, std::size_t{64} << 20) {}
};

interpreter_local<evaluation_cache> g_evaluation_cache;

}  // namespace

code_cache& evaluation_code_cache() { return g_evaluation_cache.get(); }

}  // namespace vesk::python
