/*
 * Implements an insertion-ordered hash set object and its script-facing HashSet class. Items are
 * stored as hashed_key entries in a table guarded by a mutex, and every lookup, insert and remove
 * runs through detail::locked_lookup with a found and a missing callback. Inserts are checked
 * against the set's element type before hashing. HashSet_Generic is the handle over the object,
 * and populate_set registers the class once, with an allocator that takes the element type from a
 * specialised class.
 */
#include "vesk/hashset.hpp"

#include <mutex>

#include "keyed_lookup.hpp"
#include "vesk/builder.hpp"

namespace vesk {

object_value_hashset::object_value_hashset(Type element) : element_(std::move(element)) {}

// An untyped set reports the plain HashSet class; otherwise the specialisation is built once and
// cached in class_, and racing callers may each build and store it.
Class_Generic object_value_hashset::raw_class() const {
  if (element_.isUntyped()) return HashSet_Generic::getClass();
  {
    std::lock_guard guard(lock_);
    if (!class_.is_none()) return class_;
  }
  Class_Generic cls = HashSet_Generic::genericInstance(element_);
  std::lock_guard guard(lock_);
  class_ = cls;
  return cls;
}

std::size_t object_value_hashset::size() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

bool object_value_hashset::contains(const Any& value) const {
  return detail::locked_lookup(
      lock_, items_, value, hash_of(value), [](table::iterator /*found*/) { return true; }, [] { return false; });
}

// Returns the type mismatch if there is one; otherwise a Boolean that is true when the value was
// added and false when an equal one was already present.
Any object_value_hashset::insert(const Any& value) const {
  Any mismatch = detail::check_type(element_, value);
  if (!mismatch.is_none()) return mismatch;
  const std::uint64_t hash = hash_of(value);
  return Boolean(detail::locked_lookup(
      lock_, items_, value, hash, [](table::iterator /*found*/) { return false; },
      [&] { return items_.insert(hashed_key{value, hash}).second; }));
}

// True only when an equal item was found and erased.
bool object_value_hashset::remove(const Any& value) const {
  Any removed;  // released after the lock: it may run finalisers
  return detail::locked_lookup(
      lock_, items_, value, hash_of(value),
      [&](table::iterator found) {
        removed = found->key;
        items_.erase(found);
        return true;
      },
      [] { return false; });
}

// The local table outlives the guard, so the old items are released after the lock is freed.
void object_value_hashset::clear() const {
  table removed;
  std::lock_guard guard(lock_);
  removed.swap(items_);
}

// A contended lock makes the set report no children; a nonzero visitor result ends the walk and is
// returned.
int object_value_hashset::visit_children(child_visitor visit, void* context) const noexcept {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard) return 0;
  for (const hashed_key& item : items_) {
    if (const int result = visit(item.key.get(), context)) return result;
  }
  return 0;
}

std::vector<Any> object_value_hashset::copy_items() const {
  std::vector<Any> items;
  std::lock_guard guard(lock_);
  items.reserve(items_.size());
  for (const hashed_key& item : items_) items.push_back(item.key);
  return items;
}

std::optional<std::u16string> object_value_hashset::display_text() const {
  return detail::display_items(this, copy_items(), u"{", u"}").str();
}

// ---------------------------------------------------------------------------

HashSet_Generic::HashSet_Generic(const Type& element)
    : I_MutableSet_Generic(Any::make<object_value_hashset>(element), 0) {}

std::optional<HashSet_Generic> HashSet_Generic::cast(const Any& value) {
  // Matched by object class through as<>, not by kind as HashMap_Generic::cast does.
  if (value.as<object_value_hashset>() != nullptr) return HashSet_Generic(value, wrap_tag{});
  return std::nullopt;
}

const object_value_hashset& HashSet_Generic::impl() const noexcept {
  return *static_cast<const object_value_hashset*>(get());
}

Class_Generic HashSet_Generic::genericInstance(const Type& element) {
  if (element.isUntyped()) return getClass();
  return getClass().genericInstance({element});
}

namespace {

// The first type parameter, if any, is the element type; extra parameters are ignored, and an
// unspecialised class gives an untyped set.
Any allocate_set(const Class_Generic& cls) {
  Type element;
  if (cls.isSpecialisation()) {
    const std::vector<Type> arguments = cls.parameters();
    if (!arguments.empty()) element = arguments.front();
  }
  return HashSet_Generic(element);
}

// Registers HashSet as generic over T; unlike HashMap it sets no mapping trait.
void populate_set(object_value_class& target) {
  detail::define_builtin(
      class_builder_base()
          .traits(trait_generic)
          .type_variables({u"T"})
          .allocator(&allocate_set)
          .add_entry(entry_module, std::u16string(u"vesk"))
          .add_entry(entry_doc, std::string_view("A set that keeps its items in insertion order."))
          .add_entry(entry_bases, I_MutableSet_Generic::getClass())
          .add_entry(entry_methods,
                     method_builder_base("$insert").signature("value").assign_func(
                         [](const HashSet_Generic& self, const Any& value) { return self.impl().insert(value); }),
                     method_builder_base("$remove").signature("value").assign_func(
                         [](const HashSet_Generic& self, const Any& value) { return self.impl().remove(value); }),
                     method_builder_base("$extend").signature("items").assign_func(
                         [](const HashSet_Generic& self, const I_Iterable_Generic& items) { return self.extend(items); }),
                     method_builder_base("$clear").assign_func([](const HashSet_Generic& self) { self.impl().clear(); }),
                     method_builder_base("$contains").signature("value").assign_func(
                         [](const HashSet_Generic& self, const Any& value) { return self.impl().contains(value); }),
                     method_builder_base("$iter").assign_func(
                         [](const HashSet_Generic& self) { return make_snapshot_iterator(self.items()); }))
          .add_entry(entry_properties, property_builder("$$length").assign_getter([](const HashSet_Generic& self) {
            // The size is widened to a signed 64-bit Integer.
            return static_cast<std::int64_t>(self.size());
          })),
      target);
}

}  // namespace

// One builtin_class, held in a function-local static, is shared by every call.
Class_Generic HashSet_Generic::getClass() {
  static builtin_class cls(u"HashSet", &populate_set);
  return cls.get();
}

}  // namespace vesk
