// HashSet (kind 5): insertion-ordered set with an element type.
#pragma once

#include <optional>
#include <vector>

#include <tsl/ordered_set.h>

#include "vesk/hashmap.hpp"

namespace vesk {

class object_value_hashset final : public object_value {
 public:
  explicit object_value_hashset(Type element);
  ObjectType type() const noexcept override { return ObjectType::HashSet; }
  Class_Generic raw_class() const override;  // HashSet<element>

  Type element_type() const { return element_; }
  std::size_t size() const;
  bool contains(const Any& value) const;
  // True when the value was not there; an Error for a mismatching type.
  Any insert(const Any& value) const;
  bool remove(const Any& value) const;
  void clear() const;
  std::vector<Any> copy_items() const;
  std::optional<std::u16string> display_text() const override;
  int visit_children(child_visitor visit, void* context) const noexcept override;

 private:
  Type element_;
  using table = tsl::ordered_set<hashed_key, hashed_key_hash, hashed_key_equal, std::allocator<hashed_key>,
                                 std::vector<hashed_key>>;
  mutable spinlock lock_;  // as for maps: no hashing, no comparison that may call out
  mutable table items_;
  mutable Class_Generic class_;  // HashSet<element>, made on first request; guarded by lock_
};

class HashSet_Generic : public I_MutableSet_Generic {
 public:
  explicit HashSet_Generic(const Type& element = Type::untyped());
  static std::optional<HashSet_Generic> cast(const Any& value);
  static Class_Generic getClass();
  static Class_Generic genericInstance(const Type& element);

  const object_value_hashset& impl() const noexcept;
  std::size_t size() const { return impl().size(); }
  std::vector<Any> items() const { return impl().copy_items(); }

 private:
  struct wrap_tag {};
  HashSet_Generic(Any value, wrap_tag) noexcept : I_MutableSet_Generic(std::move(value), 0) {}
};

}  // namespace vesk
