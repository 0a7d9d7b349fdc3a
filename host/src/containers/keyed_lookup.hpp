// Lookups in the hash tables of maps and sets, with the keys' foreign
// comparisons made outside the table's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vesk/hashed_key.hpp"
#include "vesk/reflection.hpp"
#include "vesk/spinlock.hpp"

namespace vesk::detail {

// A comparison that changes the table's keys of the same hash each time
// would keep the lookup going for ever. Rounds alone do not bound it: one
// that adds a key at every comparison doubles the keys to compare each
// round, so the comparisons of one lookup are bounded too, relative to the
// keys it first met (a lookup whose keys stay compares each once).
constexpr int k_max_lookup_rounds = 100;
constexpr std::size_t k_min_lookup_comparisons = 10;

inline bool same_keys(const std::vector<Any>& a, const std::vector<Any>& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Any& x, const Any& y) { return x.same(y); });
}

// Finds the key (hashed with `hash`) in the table and runs `on_found` with
// its iterator, or `on_missing`, under the lock; either answers the result.
// Stored keys of the same hash whose comparison may call out are copied
// under the lock and compared after it is released; the lock is then
// taken again, and the verdict stands only if the table still holds the
// very same such keys, else the lookup starts again (as Python's dict
// does after an __eq__). A failing comparison throws out of here, with no
// lock held.
template <class Table, class Found, class Missing>
auto locked_lookup(spinlock& lock, Table& table, const Any& key, std::uint64_t hash, Found&& on_found,
                   Missing&& on_missing) -> decltype(on_missing()) {
  std::vector<Any> compared;  // the keys compared last round
  const Any* match = nullptr;
  bool judged = false;
  std::size_t comparisons_left = 0;
  for (int round = 0;; ++round) {
    // Declared before the guard: copies of keys are released after the
    // lock, since dropping a last share may run finalisers.
    std::vector<Any> candidates;
    {
      std::lock_guard guard(lock);
      auto found = table.find(key_probe{key, hash, &candidates, nullptr}, static_cast<std::size_t>(hash));
      if (found != table.end()) return on_found(found);
      if (candidates.empty()) return on_missing();
      if (judged && same_keys(candidates, compared)) {
        if (!match) return on_missing();
        found = table.find(key_probe{key, hash, nullptr, match}, static_cast<std::size_t>(hash));
        if (found != table.end()) return on_found(found);
        return on_missing();  // not reached: the match is among the keys still there
      }
    }
    constexpr const char* changing = "The keys kept changing while they were compared.";
    if (round == k_max_lookup_rounds) throw std::runtime_error(changing);
    if (round == 0) {
      comparisons_left =
          static_cast<std::size_t>(k_max_lookup_rounds) * std::max(candidates.size(), k_min_lookup_comparisons);
    }
    compared.swap(candidates);
    match = nullptr;
    for (const Any& candidate : compared) {
      if (comparisons_left == 0) throw std::runtime_error(changing);
      --comparisons_left;
      if (same_key(key, candidate)) {
        match = &candidate;
        break;
      }
    }
    judged = true;
  }
}

}  // namespace vesk::detail
