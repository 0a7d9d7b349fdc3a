// List (kind 7): a mutable sequence with an element type.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk/interfaces.hpp"

namespace vesk {

class object_value_list final : public object_value {
 public:
  explicit object_value_list(Type element, std::vector<Any> items = {});
  ObjectType type() const noexcept override { return ObjectType::List; }
  Class_Generic raw_class() const override;  // List<element>

  Type element_type() const { return element_; }
  std::size_t size() const;
  // Index errors and type mismatches come back as Errors.
  Any at(std::int64_t index) const;
  Any set(std::int64_t index, const Any& value) const;
  Any append(const Any& value) const;
  Any insert(std::int64_t index, const Any& value) const;  // clamps like Python's insert
  Any remove_at(std::int64_t index, std::int64_t count = 1) const;
  Any pop(std::int64_t index) const;
  void clear() const;
  std::vector<Any> copy_items() const;
  // Copies the items, forcing lazy ones; an Error item ends the copy.
  Any copy_and_load_items(std::vector<Any>& out) const;

  // The item at a non-negative position, if there is one.
  std::optional<Any> item(std::size_t index) const;
  // As item, for readers that want integers most: an Integer item's value
  // goes to `integer` without taking a share of it, any other item to
  // `other`.
  enum class read_kind { end, integer, other };
  read_kind read_item(std::size_t index, std::int64_t& integer, Any& other) const;
  // As read_item for a run of items: the values of the Integer items from
  // `start` on, as many as `out` holds, up to the first other item (their
  // count in `count`), or that other item when it comes first; with the
  // version the items were read at.
  read_kind read_integers(std::size_t start, std::span<std::int64_t> out, std::size_t& count, std::uint64_t& version,
                          Any& other) const;
  // Changes with every change of the items, so that readers holding values
  // read earlier know whether they still stand.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  // Appends items already checked against the element type, all at once.
  void append_checked(std::vector<Any> items) const;
  // Position of the first item equal to the value at or after start (which
  // may count from the end), or -1.
  std::int64_t index_of(const Any& value, std::int64_t start = 0) const;
  // Removes the first item equal to the value; true when there was one.
  bool remove_one(const Any& value) const;

  std::optional<std::u16string> display_text() const override;
  int visit_children(child_visitor visit, void* context) const noexcept override;
  // Lexicographic against another list.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;

 private:
  void changed() const noexcept;

  Type element_;
  mutable spinlock lock_;
  mutable std::vector<Any> items_;
  mutable std::atomic<std::uint64_t> version_{0};  // written under lock_ only
  mutable Class_Generic class_;  // List<element>, made on first request; guarded by lock_
};

class List_Generic : public I_MutableSequence_Generic {
 public:
  explicit List_Generic(const Type& element = Type::untyped(), std::vector<Any> items = {});
  static std::optional<List_Generic> cast(const Any& value);
  // The generic class List<T>.
  static Class_Generic getClass();
  static Class_Generic genericInstance(const Type& element);

  const object_value_list& impl() const noexcept;
  std::size_t size() const { return impl().size(); }
  std::vector<Any> items() const { return impl().copy_items(); }
  Type elementType() const { return impl().element_type(); }

 private:
  struct wrap_tag {};
  List_Generic(Any value, wrap_tag) noexcept : I_MutableSequence_Generic(std::move(value), 0) {}
};

// A list of Ts for signatures and typed construction.
template <class T>
class List : public List_Generic {
 public:
  List() : List_Generic(arg_of<T>::type()) {}
  static std::optional<List> cast(const Any& value) {
    if (auto list = List_Generic::cast(value)) return List(*list);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<T>::type()); }

 private:
  explicit List(const List_Generic& list) : List_Generic(list) {}
};

}  // namespace vesk
