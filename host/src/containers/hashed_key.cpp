#include "vesk/hashed_key.hpp"

#include <algorithm>
#include <optional>

#include "vesk/reflection.hpp"
#include "vesk/tuple.hpp"

namespace vesk {
namespace {

// Tuples nested deeper than this are compared outside the lock, as any
// key that might call out: the check itself stays short.
constexpr int k_max_in_place_nesting = 4;

bool in_place(const Any& value, int nesting) noexcept {
  if (value.type() != ObjectType::Tuple) return compares_in_place(value);
  if (nesting >= k_max_in_place_nesting) return false;
  const auto& items = static_cast<const object_value_tuple*>(value.get())->items();
  return std::all_of(items.begin(), items.end(), [&](const Any& item) { return in_place(item, nesting + 1); });
}

// Equality when it needs no call out of the table; nothing otherwise. The
// same object is equal to itself, as for equal_objects, and NaN keys are
// one key.
inline std::optional<bool> settled_equal(const Any& a, const Any& b) {
  if (a.same(b)) return true;
  if (compares_in_place(a) && compares_in_place(b)) return same_key(a, b);
  return std::nullopt;
}

}  // namespace

bool detail::tuple_compares_in_place(const Any& tuple) noexcept { return in_place(tuple, 0); }

bool hashed_key_equal::operator()(const hashed_key& a, const hashed_key& b) const {
  return a.hash == b.hash && settled_equal(a.key, b.key).value_or(false);
}

bool hashed_key_equal::same_hash(const key_probe& probe, const hashed_key& stored) {
  if (const std::optional<bool> equal = settled_equal(probe.key, stored.key)) return *equal;
  if (probe.match) return stored.key.same(*probe.match);
  if (probe.candidates) probe.candidates->push_back(stored.key);
  return false;
}

}  // namespace vesk
