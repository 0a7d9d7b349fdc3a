// Tuple (kind 10): an immutable fixed-size sequence.
#pragma once

#include <optional>
#include <vector>

#include "vesk/interfaces.hpp"

namespace vesk {

// Holds the tuple's items in a private vector and exposes them only through const access, which
// matches is_immutable reporting true.
class object_value_tuple final : public object_value {
 public:
  explicit object_value_tuple(std::vector<Any> items);
  ObjectType type() const noexcept override { return ObjectType::Tuple; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  const std::vector<Any>& items() const noexcept { return items_; }
  // Copies the items, forcing lazy ones; an Error item ends the copy.
  Any copy_and_load_items(std::vector<Any>& out) const;
  // Lexicographic against another tuple.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override;
  int visit_children(child_visitor visit, void* context) const noexcept override;

 private:
  // Fixed at construction; the class offers no member that replaces or resizes it.
  std::vector<Any> items_;
};

// Handle over a tuple object; cast checks the kind, and the constructor builds a new tuple from
// the given items.
class Tuple_Generic : public I_Tuple_Generic {
 public:
  explicit Tuple_Generic(std::vector<Any> items = {});
  static std::optional<Tuple_Generic> cast(const Any& value);
  static Class_Generic getClass();
  static Class_Generic genericInstance(const std::vector<Type>& elements);

  const std::vector<Any>& items() const noexcept;
  std::size_t size() const noexcept { return items().size(); }
  // Returns a copy of the item; index must be below size(), since the vector's operator[] does no
  // range check.
  Any operator[](std::size_t index) const { return items()[index]; }

 private:
  struct wrap_tag {};
  // Wraps an already-made value without checking its kind, so only code that has checked it, such
  // as cast, should call this.
  Tuple_Generic(Any value, wrap_tag) noexcept : I_Tuple_Generic(std::move(value), 0) {}
};

// Typed view over a tuple whose arity equals the number of template arguments.
template <class... Ts>
class Tuple : public Tuple_Generic {
 public:
  static std::optional<Tuple> cast(const Any& value) {
    // Only the item count is checked, not the item types: a two-item tuple passes Tuple<A,
    // B>::cast for any A and B.
    if (auto tuple = Tuple_Generic::cast(value); tuple && tuple->size() == sizeof...(Ts)) return Tuple(*tuple);
    return std::nullopt;
  }
  // The class is the generic tuple specialised with one Type per template argument, in order.
  static Class_Generic getClass() { return genericInstance({arg_of<Ts>::type()...}); }

 private:
  explicit Tuple(const Tuple_Generic& tuple) : Tuple_Generic(tuple) {}
};

}  // namespace vesk
