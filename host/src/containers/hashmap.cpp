/*
 * Implements an insertion-ordered hash map object and its script-facing HashMap class. Entries
 * live in a table of hashed_key to value, guarded by a mutex, and every keyed operation goes
 * through detail::locked_lookup, which runs a found or a missing callback under the lock. Readers
 * return copies of keys and values so callers can compare or display them after the lock is
 * released. HashMap_Generic is the handle over the object; its class is built once by
 * populate_map, whose allocator reads the key and value types from a specialised class.
 */
#include "vesk/hashmap.hpp"

#include <mutex>

#include "keyed_lookup.hpp"
#include "vesk/builder.hpp"
#include "vesk/list.hpp"

namespace vesk {

// Keys are hashed before the lock is taken and compared as keyed_lookup
// says. Keys and values leaving the map are kept in locals that die after
// the lock is released, since dropping the last share may run finalisers.

object_value_hashmap::object_value_hashmap(Type key, Type value) : key_(std::move(key)), value_(std::move(value)) {}

// Fully untyped maps report the plain HashMap class; typed ones build their specialisation once
// and cache it in class_.
Class_Generic object_value_hashmap::raw_class() const {
  if (key_.isUntyped() && value_.isUntyped()) return HashMap_Generic::getClass();
  {
    std::lock_guard guard(lock_);
    if (!class_.is_none()) return class_;
  }
  // Built outside the lock, so two racing callers may each build it; each stores its own result
  // and the later store wins.
  Class_Generic cls = HashMap_Generic::genericInstance(key_, value_);
  std::lock_guard guard(lock_);
  class_ = cls;
  return cls;
}

std::size_t object_value_hashmap::size() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

// Takes a ready hash so callers holding a stored hashed_key, such as equals, need not hash the key
// again.
std::optional<Any> object_value_hashmap::find_hashed(const Any& key, std::uint64_t hash) const {
  return detail::locked_lookup(
      lock_, items_, key, hash, [](table::iterator found) -> std::optional<Any> { return found->second; },
      []() -> std::optional<Any> { return std::nullopt; });
}

std::optional<Any> object_value_hashmap::find(const Any& key) const { return find_hashed(key, hash_of(key)); }

bool object_value_hashmap::contains(const Any& key) const { return find(key).has_value(); }

// An existing key keeps both its stored key object and its place in the order; only the value is
// swapped, and a new key goes at the end.
void object_value_hashmap::set(const Any& key, const Any& value) const {
  const std::uint64_t hash = hash_of(key);
  Any previous;
  detail::locked_lookup(
      lock_, items_, key, hash, [&](table::iterator found) { previous = std::exchange(found.value(), value); },
      [&] { items_.try_emplace(hashed_key{key, hash}, value); });
}

// The key type is checked before the value type and the first mismatch is returned with the map
// untouched; an empty Any means the entry was stored.
Any object_value_hashmap::set_checked(const Any& key, const Any& value) const {
  Any mismatch = detail::check_type(key_, key);
  if (mismatch.is_none()) mismatch = detail::check_type(value_, value);
  if (!mismatch.is_none()) return mismatch;
  set(key, value);
  return {};
}

// True only when the key was missing and the entry was added; an existing value is left as it was.
bool object_value_hashmap::insert_if_absent(const Any& key, const Any& value) const {
  const std::uint64_t hash = hash_of(key);
  return detail::locked_lookup(
      lock_, items_, key, hash, [](table::iterator /*found*/) { return false; },
      [&] { return items_.try_emplace(hashed_key{key, hash}, value).second; });
}

// Returns the removed value, or nothing when the key was absent.
std::optional<Any> object_value_hashmap::remove(const Any& key) const {
  const std::uint64_t hash = hash_of(key);
  Any stored_key;
  return detail::locked_lookup(
      lock_, items_, key, hash,
      [&](table::iterator found) -> std::optional<Any> {
        stored_key = found->first.key;
        std::optional<Any> value = std::move(found.value());
        items_.erase(found);  // keeps the order of the others
        return value;
      },
      []() -> std::optional<Any> { return std::nullopt; });
}

// Only another hashmap can be equal; key and value types are not compared, and any exception
// counts as not equal.
bool object_value_hashmap::equals(const object_value& other) const noexcept {
  if (this == &other) return true;
  const auto* map = dynamic_cast<const object_value_hashmap*>(&other);
  if (map == nullptr) return false;
  try {
    // Copies: comparing values may run host code, which must not run
    // under either lock.
    const std::vector<std::pair<hashed_key, Any>> mine = copy_entries();
    // Equal sizes plus every one of our keys found with an equal value in the other map means the
    // same key set.
    if (mine.size() != map->size()) return false;
    for (const auto& [key, value] : mine) {
      const std::optional<Any> theirs = map->find_hashed(key.key, key.hash);
      if (!theirs || !equal_objects(value, *theirs)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// removed is declared before the guard, so it is destroyed after the guard releases the lock, and
// the old entries are dropped outside it.
void object_value_hashmap::clear() const {
  table removed;
  std::lock_guard guard(lock_);
  removed.swap(items_);
}

// If the lock is held elsewhere, the map reports no children rather than waiting; a nonzero
// visitor result stops the walk and is returned.
int object_value_hashmap::visit_children(child_visitor visit, void* context) const noexcept {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard) return 0;
  for (const auto& [key, value] : items_) {
    if (const int result = visit(key.key.get(), context)) return result;
    if (const int result = visit(value.get(), context)) return result;
  }
  return 0;
}

std::vector<std::pair<hashed_key, Any>> object_value_hashmap::copy_entries() const {
  std::lock_guard guard(lock_);
  return {items_.begin(), items_.end()};
}

std::vector<std::pair<Any, Any>> object_value_hashmap::copy_pairs() const {
  std::vector<std::pair<Any, Any>> pairs;
  std::lock_guard guard(lock_);
  pairs.reserve(items_.size());
  for (const auto& [key, value] : items_) pairs.emplace_back(key.key, value);
  return pairs;
}

std::vector<Any> object_value_hashmap::copy_keys() const {
  std::vector<Any> keys;
  std::lock_guard guard(lock_);
  keys.reserve(items_.size());
  for (const auto& pair : items_) keys.push_back(pair.first.key);
  return keys;
}

std::vector<Any> object_value_hashmap::copy_values() const {
  std::vector<Any> values;
  std::lock_guard guard(lock_);
  values.reserve(items_.size());
  for (const auto& pair : items_) values.push_back(pair.second);
  return values;
}

// Each key and then its value is forced in order; the first Error is returned at once, leaving out
// partly forced, and an empty Any means every pair loaded.
Any object_value_hashmap::copy_and_load_pairs(std::vector<std::pair<Any, Any>>& out) const {
  out = copy_pairs();
  for (auto& [key, value] : out) {
    key = force(std::move(key));
    if (Error::cast(key)) return key;
    value = force(std::move(value));
    if (Error::cast(value)) return value;
  }
  return {};
}

// Pairs are flattened to key, value, key, value and handed to display_items with ": " as the extra
// separator argument.
std::optional<std::u16string> object_value_hashmap::display_text() const {
  std::vector<Any> flat;
  for (auto& [key, value] : copy_pairs()) {
    flat.push_back(std::move(key));
    flat.push_back(std::move(value));
  }
  return detail::display_items(this, flat, u"{", u"}", u": ").str();
}

// ---------------------------------------------------------------------------

HashMap_Generic::HashMap_Generic(const Type& key, const Type& value)
    : I_MutableMap_Generic(Any::make<object_value_hashmap>(key, value), 0) {}

std::optional<HashMap_Generic> HashMap_Generic::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() == ObjectType::HashMap) return HashMap_Generic(value, wrap_tag{});
  return std::nullopt;
}

const object_value_hashmap& HashMap_Generic::impl() const noexcept {
  return *static_cast<const object_value_hashmap*>(Any::get());
}

// Both types untyped gives the plain class, so untyped maps all share one class object.
Class_Generic HashMap_Generic::genericInstance(const Type& key, const Type& value) {
  if (key.isUntyped() && value.isUntyped()) return getClass();
  return getClass().genericInstance({key, value});
}

namespace {

// A specialisation with exactly two parameters supplies the key and value types; any other class
// gives an untyped map.
Any allocate_map(const Class_Generic& cls) {
  Type key;
  Type value;
  if (cls.isSpecialisation()) {
    const std::vector<Type> arguments = cls.parameters();
    if (arguments.size() == 2) {
      key = arguments[0];
      value = arguments[1];
    }
  }
  return HashMap_Generic(key, value);
}

// Registers HashMap as a generic mapping over K and V whose methods forward to the map object.
void populate_map(object_value_class& target) {
  detail::define_builtin(
      class_builder_base()
          .traits(trait_mapping | trait_generic)
          .type_variables({u"K", u"V"})
          .allocator(&allocate_map)
          .add_entry(entry_module, std::u16string(u"vesk"))
          .add_entry(entry_doc, std::string_view("A map that keeps its keys in insertion order."))
          .add_entry(entry_bases, I_MutableMap_Generic::getClass())
          .add_entry(
              entry_methods,
              method_builder_base("$get")
                  .signature("key, fallback")
                  .assign_defaults({Any()})
                  .assign_func([](const HashMap_Generic& self, const Any& key, const Any& fallback) {
                    // A missing key yields fallback, which defaults to None.
                    return self.find(key).value_or(fallback);
                  }),
              method_builder_base("$set").signature("key, value").assign_func(
                  [](const HashMap_Generic& self, const Any& key, const Any& value) { self.put(key, value); }),
              method_builder_base("$setChecked")
                  .signature("key, value")
                  .assign_func([](const HashMap_Generic& self, const Any& key, const Any& value) {
                    return self.impl().set_checked(key, value);
                  }),
              method_builder_base("$remove").signature("key").assign_func(
                  [](const HashMap_Generic& self, const Any& key) { return self.impl().remove(key).has_value(); }),
              method_builder_base("$contains").signature("key").assign_func(
                  [](const HashMap_Generic& self, const Any& key) { return self.impl().contains(key); }),
              method_builder_base("$clear").assign_func([](const HashMap_Generic& self) { self.impl().clear(); }),
              method_builder_base("$iter").assign_func(
                  [](const HashMap_Generic& self) { return make_snapshot_iterator(self.impl().copy_keys()); }))
          .add_entry(entry_properties,
                     property_builder("$$keys").assign_getter([](const HashMap_Generic& self) {
                       // Each read returns a new list copied from the map, typed by the map's key
                       // type.
                       return List_Generic(self.impl().key_type(), self.impl().copy_keys());
                     }),
                     property_builder("$$values").assign_getter([](const HashMap_Generic& self) {
                       return List_Generic(self.impl().value_type(), self.impl().copy_values());
                     }),
                     property_builder("$$keysType").assign_getter([](const HashMap_Generic& self) {
                       return self.impl().key_type();
                     }),
                     property_builder("$$valuesType").assign_getter([](const HashMap_Generic& self) {
                       return self.impl().value_type();
                     }),
                     property_builder("$$length").assign_getter([](const HashMap_Generic& self) {
                       // The size is widened to a signed 64-bit Integer.
                       return static_cast<std::int64_t>(self.size());
                     })),
      target);
}

}  // namespace

// One builtin_class, held in a function-local static, serves every call.
Class_Generic HashMap_Generic::getClass() {
  static builtin_class cls(u"HashMap", &populate_map);
  return cls.get();
}

}  // namespace vesk
