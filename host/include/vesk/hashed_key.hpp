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

namespace detail {
bool tuple_compares_in_place(const Any& tuple) noexcept;
}  // namespace detail

// True when comparing the value for equality can call no other code: the
// scalar kinds, None, and tuples of them.
inline bool compares_in_place(const Any& value) noexcept {
  switch (value.type()) {
    case ObjectType::None:
    case ObjectType::Boolean:
    case ObjectType::ByteArray:
    case ObjectType::Float:
    case ObjectType::Integer:
    case ObjectType::String:
      return true;
    case ObjectType::Tuple:
      return detail::tuple_compares_in_place(value);
    default:
      return false;
  }
}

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
  bool operator()(const key_probe& probe, const hashed_key& stored) const {
    return probe.hash == stored.hash && same_hash(probe, stored);
  }
  bool operator()(const hashed_key& stored, const key_probe& probe) const { return (*this)(probe, stored); }

 private:
  static bool same_hash(const key_probe& probe, const hashed_key& stored);
};

}  // namespace vesk
