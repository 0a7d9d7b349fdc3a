// Lookups and stores in host maps with host keys, beside a plain locked
// table that hashes and compares its keys inside the lock: the reference
// for what keeping foreign comparisons outside the lock may cost.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Every map holds this many keys, and lookups and stores cycle through all of them in order.
constexpr int k_keys = 1000;

// tsl::ordered_map calls these from inside find and insert_or_assign, so with locked_table every
// hash_of and equal_objects call runs while the spinlock is held.
struct plain_hash {
  std::size_t operator()(const Any& value) const { return static_cast<std::size_t>(hash_of(value)); }
};
struct plain_equal {
  bool operator()(const Any& a, const Any& b) const { return equal_objects(a, b); }
};

// Each set and find holds the spinlock for the whole map operation, hashing and comparison
// included.
class locked_table {
 public:
  void set(const Any& key, const Any& value) {
    std::lock_guard guard(lock_);
    items_.insert_or_assign(key, value);
  }
  std::optional<Any> find(const Any& key) {
    std::lock_guard guard(lock_);
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    // The stored value is returned by copy inside the optional.
    return found->second;
  }

 private:
  spinlock lock_;
  tsl::ordered_map<Any, Any, plain_hash, plain_equal> items_;
};

std::vector<Any> text_keys() {
  std::vector<Any> keys;
  keys.reserve(k_keys);
  for (int i = 0; i < k_keys; ++i) keys.emplace_back(String::fromUTF8("key number " + std::to_string(i)));
  return keys;
}

std::vector<Any> integer_keys() {
  std::vector<Any> keys;
  keys.reserve(k_keys);
  // The keys are multiples of 7919, for example i = 2 gives 15838, so all 1000 values are
  // distinct.
  for (std::int64_t i = 0; i < k_keys; ++i) keys.emplace_back(Integer(i * 7919));
  return keys;
}

template <class Map>
void find_each(benchmark::State& state, Map& map, const std::vector<Any>& keys) {
  // Each key is stored as its own value before timing starts, so every timed lookup hits.
  for (const Any& key : keys) map.set(key, key);
  // Fresh handles of equal values, as a caller's lookups bring them.
  std::vector<Any> probes;
  probes.reserve(keys.size());
  for (const Any& key : keys) {
    // A key here is either a String or an Integer, so exactly one branch adds a probe and
    // probes[i] stays equal to keys[i] without sharing its handle.
    if (auto text = String::cast(key)) probes.emplace_back(String(text->str()));
    if (auto number = Integer::cast(key)) probes.emplace_back(Integer(number->value()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(probes[i]));
    // The index wraps to 0 after the last probe, so the probes are visited in order, round after
    // round.
    if (++i == probes.size()) i = 0;
  }
}

void BM_MapFind_Text_LockedTable(benchmark::State& state) {
  locked_table map;
  find_each(state, map, text_keys());
}

void BM_MapFind_Text(benchmark::State& state) {
  // find_each works on the map's impl(), whose set and find are called as on locked_table.
  const HashMap_Generic map;
  const object_value_hashmap& impl = map.impl();
  find_each(state, impl, text_keys());
}

void BM_MapFind_Integer_LockedTable(benchmark::State& state) {
  locked_table map;
  find_each(state, map, integer_keys());
}

void BM_MapFind_Integer(benchmark::State& state) {
  const HashMap_Generic map;
  const object_value_hashmap& impl = map.impl();
  find_each(state, impl, integer_keys());
}

template <class Map>
void replace_each(benchmark::State& state, Map& map) {
  // Every key is stored before timing, so each timed set replaces an existing entry instead of
  // inserting one.
  const std::vector<Any> keys = text_keys();
  for (const Any& key : keys) map.set(key, key);
  std::size_t i = 0;
  // One value is stored for every key, so no value is built inside the timed loop.
  const Any value = Integer(1);
  for (auto _ : state) {
    map.set(keys[i], value);
    if (++i == keys.size()) i = 0;
  }
}

void BM_MapReplace_Text_LockedTable(benchmark::State& state) {
  locked_table map;
  replace_each(state, map);
}

void BM_MapReplace_Text(benchmark::State& state) {
  const HashMap_Generic map;
  const object_value_hashmap& impl = map.impl();
  replace_each(state, impl);
}

}  // namespace

BENCHMARK(BM_MapFind_Text_LockedTable);
BENCHMARK(BM_MapFind_Text);
BENCHMARK(BM_MapFind_Integer_LockedTable);
BENCHMARK(BM_MapFind_Integer);
BENCHMARK(BM_MapReplace_Text_LockedTable);
BENCHMARK(BM_MapReplace_Text);

}  // namespace vesk
