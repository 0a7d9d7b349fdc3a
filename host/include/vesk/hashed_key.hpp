// Keys of the hash maps and sets, stored with their hash. Hashing and
// comparing keys may run foreign code (a Python __hash__ or __eq__), which
// must not run under a table's lock: the hash is taken before the lock, and
// under it only comparisons that can call nothing else are made; any other
// key of the same hash is handed back to be compared after the lock is
// released (see the tables' lookups).
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/object.hpp"

namespace vesk {

struct hashed_key {
  Any key;
  std::uint64_t hash = 0;
};

// A lookup of `key` in a table. While `candidates` is set, stored keys of
// the same hash that need a comparison outside the lock are collected
// there; with `match` set instead, that stored key (already found equal)
// is the one sought.
struct key_probe {
  const Any& key;
  std::uint64_t hash;
  std::vector<Any>* candidates = nullptr;
  const Any* match = nullptr;
};

// True when comparing the value for equality can call no other code: the
// scalar kinds, None, and tuples of them.
bool compares_in_place(const Any& value) noexcept;

struct hashed_key_hash {
  using is_transparent = void;
  std::size_t operator()(const hashed_key& k) const noexcept { return static_cast<std::size_t>(k.hash); }
  std::size_t operator()(const key_probe& p) const noexcept { return static_cast<std::size_t>(p.hash); }
};

struct hashed_key_equal {
  using is_transparent = void;
  // Between stored keys (the table's own insertion, once the key is known
  // to be absent): keys that would need a call are taken as different.
  bool operator()(const hashed_key& a, const hashed_key& b) const;
  bool operator()(const key_probe& probe, const hashed_key& stored) const;
  bool operator()(const hashed_key& stored, const key_probe& probe) const { return (*this)(probe, stored); }
};

}  // namespace vesk
