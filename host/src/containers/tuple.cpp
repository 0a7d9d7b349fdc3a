/*
 * Implements the immutable tuple value behind Tuple_Generic. items_ is set only by the
 * constructor, so object_value_tuple reads it without a lock, and hashing, equality, ordering and
 * display all work on it directly. hash_value mixes the hash of each item in order, and equals
 * compares the items pairwise with equal_objects, so tuples with equal items in the same order
 * hash alike. populate_tuple registers the script methods, and getClass keeps the class in a
 * function-local static.
 */
#include "vesk/tuple.hpp"

#include <algorithm>

#include "vesk/builder.hpp"
#include "vesk/list.hpp"

namespace vesk {

object_value_tuple::object_value_tuple(std::vector<Any> items) : items_(std::move(items)) {}

Class_Generic object_value_tuple::raw_class() const { return Tuple_Generic::getClass(); }

// Tuples never change: no lock.
int object_value_tuple::visit_children(child_visitor visit, void* context) const noexcept {
  for (const Any& item : items_) {
    if (const int result = visit(item.get(), context)) return result;
  }
  return 0;
}

std::uint64_t object_value_tuple::hash_value() const noexcept {
  try {
    // The seed includes the length, and each step folds the item's hash in with shifts of the
    // running value, so position matters: (a, b) and (b, a) generally hash differently. If hash_of
    // throws, the identity hash of object_value is answered.
    std::uint64_t hash = 0x345678U + items_.size();
    for (const Any& item : items_) hash ^= hash_of(item) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
  } catch (...) {
    return object_value::hash_value();
  }
}

// The same object is equal at once. A non-tuple, or a tuple of a different length, is unequal
// before any item is compared. An item comparison that throws counts as unequal.
bool object_value_tuple::equals(const object_value& other) const noexcept {
  if (this == &other) return true;
  const auto* tuple = dynamic_cast<const object_value_tuple*>(&other);
  if (tuple == nullptr || tuple->items_.size() != items_.size()) return false;
  try {
    return std::equal(items_.begin(), items_.end(), tuple->items_.begin(), equal_objects);
  } catch (...) {
    return false;
  }
}

std::partial_ordering object_value_tuple::compare_value(const object_value& other) const noexcept {
  const auto* tuple = dynamic_cast<const object_value_tuple*>(&other);
  if (tuple == nullptr) return std::partial_ordering::unordered;
  try {
    // No copies are made, unlike the list, since neither tuple can change during the comparison.
    return detail::compare_items(items_, tuple->items_);
  } catch (...) {
    return std::partial_ordering::unordered;
  }
}

std::optional<std::u16string> object_value_tuple::display_text() const {
  // A single item gets a trailing comma, as in (1,), so that it reads differently from a value in
  // parentheses.
  return detail::display_items(this, items_, u"(", items_.size() == 1 ? u",)" : u")").str();
}

// Copies items_, forces each copy, and stops at the first Error, which it returns.
Any object_value_tuple::copy_and_load_items(std::vector<Any>& out) const {
  out = items_;
  for (Any& item : out) {
    item = force(std::move(item));
    if (Error::cast(item)) return item;
  }
  return {};
}

// ---------------------------------------------------------------------------

Tuple_Generic::Tuple_Generic(std::vector<Any> items)
    : I_Tuple_Generic(Any::make<object_value_tuple>(std::move(items)), 0) {}

std::optional<Tuple_Generic> Tuple_Generic::cast(const Any& value) {
  if (value.as<object_value_tuple>() != nullptr) return Tuple_Generic(value, wrap_tag{});
  return std::nullopt;
}

// Answers a reference into the tuple's own storage, valid while the tuple is held.
const std::vector<Any>& Tuple_Generic::items() const noexcept {
  return static_cast<const object_value_tuple*>(get())->items();
}

Class_Generic Tuple_Generic::genericInstance(const std::vector<Type>& elements) {
  // An empty list of element types stands for Tuple itself rather than for a specialisation.
  if (elements.empty()) return getClass();
  return getClass().genericInstance(elements);
}

namespace {

void populate_tuple(object_value_class& target) {
  detail::define_builtin(
      class_builder_base()
          .traits(trait_sequence | trait_generic)
          .type_variables({u"T"})
          .allocator([](const Class_Generic& /*cls*/) -> Any { return Tuple_Generic(); })
          .add_entry(entry_module, std::u16string(u"vesk"))
          .add_entry(entry_doc, std::string_view("An immutable sequence; equal tuples hash alike."))
          .add_entry(entry_bases, I_Tuple_Generic::getClass(), I_Immutable::getClass())
          .add_entry(entry_methods,
                     method_builder_base("$at").signature("index").assign_func(
                         [](const Tuple_Generic& self, std::int64_t index) { return self.at(index); }),
                     method_builder_base("$atOr")
                         .signature("index, fallback")
                         .assign_defaults({Any()})
                         .assign_func([](const Tuple_Generic& self, std::int64_t index, const Any& fallback) {
                           return self.atOr(index, fallback);
                         }),
                     method_builder_base("$indexOf")
                         .signature("value, start")
                         .assign_defaults({Integer(0)})
                         .assign_func([](const Tuple_Generic& self, const Any& value, int start) {
                           return self.indexOf(value, start);
                         }),
                     method_builder_base("$contains").signature("value").assign_func(
                         [](const Tuple_Generic& self, const Any& value) { return self.contains(value); }),
                     method_builder_base("$iter").assign_func(
                         [](const Tuple_Generic& self) { return make_index_iterator(self); }),
                     method_builder_base("$concat").signature("other").assign_func(
                         [](const Tuple_Generic& self, const I_Iterable_Generic& other) -> Any {
                           std::vector<Any> items;
                           // Passes Type::untyped() as the element type, and the result is a plain
                           // Tuple.
                           Any failure = detail::concatenated(self.items(), other, Type::untyped(), items);
                           if (!failure.is_none()) return failure;
                           return Tuple_Generic(std::move(items));
                         }))
          .add_entry(entry_properties, property_builder("$$length").assign_getter([](const Tuple_Generic& self) {
            return static_cast<std::int64_t>(self.size());
          })),
      target);
}

}  // namespace

Class_Generic Tuple_Generic::getClass() {
  static builtin_class cls(u"Tuple", &populate_tuple);
  return cls.get();
}

}  // namespace vesk
