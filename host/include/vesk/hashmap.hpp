// HashMap (kind 4): insertion-ordered map with key and value types. Keys are
// hashed with hash_of and compared with equal_objects (see hashed_key.hpp).
#pragma once

#include <optional>
#include <vector>

#include <tsl/ordered_map.h>

#include "vesk/hashed_key.hpp"
#include "vesk/interfaces.hpp"

namespace vesk {

class object_value_hashmap final : public object_value {
 public:
  object_value_hashmap(Type key, Type value);
  ObjectType type() const noexcept override { return ObjectType::HashMap; }
  Class_Generic raw_class() const override;  // HashMap<key, value>

  Type key_type() const { return key_; }
  Type value_type() const { return value_; }
  std::size_t size() const;
  std::optional<Any> find(const Any& key) const;
  // Inserts or replaces; keeps the first insertion position.
  void set(const Any& key, const Any& value) const;
  // As set, after checking the key and value types; None or an Error.
  Any set_checked(const Any& key, const Any& value) const;
  // Inserts unless present; true when inserted.
  bool insert_if_absent(const Any& key, const Any& value) const;
  std::optional<Any> remove(const Any& key) const;
  void clear() const;
  std::vector<std::pair<Any, Any>> copy_pairs() const;
  // Copies the pairs, forcing lazy keys and values; an Error ends the copy.
  Any copy_and_load_pairs(std::vector<std::pair<Any, Any>>& out) const;

  bool contains(const Any& key) const;
  std::vector<Any> copy_keys() const;
  std::vector<Any> copy_values() const;
  std::optional<std::u16string> display_text() const override;
  int visit_children(child_visitor visit, void* context) const noexcept override;
  // Maps are equal when they hold equal values under equal keys.
  bool equals(const object_value& other) const noexcept override;

 private:
  // Entries in a vector: reaching one from its bucket is one indexing.
  using entry = std::pair<hashed_key, Any>;
  using table = tsl::ordered_map<hashed_key, Any, hashed_key_hash, hashed_key_equal, std::allocator<entry>,
                                 std::vector<entry>>;
  std::optional<Any> find_hashed(const Any& key, std::uint64_t hash) const;
  std::vector<std::pair<hashed_key, Any>> copy_entries() const;

  Type key_;
  Type value_;
  // Held around the table operations only; no hash is taken and no key
  // comparison that may call out is made inside it.
  mutable spinlock lock_;
  mutable table items_;
  mutable Class_Generic class_;  // HashMap<key, value>, made on first request; guarded by lock_
};

class HashMap_Generic : public I_MutableMap_Generic {
 public:
  explicit HashMap_Generic(const Type& key = Type::untyped(), const Type& value = Type::untyped());
  static std::optional<HashMap_Generic> cast(const Any& value);
  static Class_Generic getClass();
  static Class_Generic genericInstance(const Type& key, const Type& value);

  const object_value_hashmap& impl() const noexcept;
  std::size_t size() const { return impl().size(); }
  std::optional<Any> find(const Any& key) const { return impl().find(key); }
  void put(const Any& key, const Any& value) const { impl().set(key, value); }
  std::vector<std::pair<Any, Any>> pairs() const { return impl().copy_pairs(); }

 private:
  struct wrap_tag {};
  HashMap_Generic(Any value, wrap_tag) noexcept : I_MutableMap_Generic(std::move(value), 0) {}
};

template <class K, class V>
class HashMap : public HashMap_Generic {
 public:
  HashMap() : HashMap_Generic(arg_of<K>::type(), arg_of<V>::type()) {}
  static std::optional<HashMap> cast(const Any& value) {
    if (auto map = HashMap_Generic::cast(value)) return HashMap(*map);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<K>::type(), arg_of<V>::type()); }

 private:
  explicit HashMap(const HashMap_Generic& map) : HashMap_Generic(map) {}
};

}  // namespace vesk
