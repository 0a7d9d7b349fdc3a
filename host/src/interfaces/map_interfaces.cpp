/*
 * Defines the I_Map and I_MutableMap interface classes and the wrappers host code uses to read and
 * change any map. Each getClass builds its class description with the keys, values, length and
 * type properties and the get, contains, set, setChecked, remove and clear members, while cast
 * accepts a native map or any value whose class implements the interface. Every accessor first
 * checks for a native object_value_hashmap and serves it directly, and otherwise dispatches to the
 * member of the same id. setChecked adds a middle path that validates against the map's declared
 * types before calling set.
 */
#include "vesk/interfaces.hpp"

#include <array>

// Above this layer (see host/README.md): a native map is served directly, and
// its keys and values come back as Lists.
#include "vesk/hashmap.hpp"
#include "vesk/list.hpp"

#include "interface_support.hpp"

namespace vesk {

using namespace interface_support;

// ---------------------------------------------------------------------------
// I_Map, I_MutableMap

Class_Generic I_Map_Generic::getClass() {
  // A function-local static is constructed once, on the first call, so every later call hands out
  // the same class.
  static builtin_class cls(u"I_Map", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("A map from keys to values; iterating it gives the keys.", {u"K", u"V"})
            .add_entry(entry_bases, I_Iterable_Generic::getClass())
            .add_entry(entry_methods, member("$get", "key, fallback", {Any()}), member("$contains", "key"))
            .add_entry(entry_properties, property_builder("$$keys"), property_builder("$$values"),
                       property_builder("$$length"), property_builder("$$keysType"),
                       property_builder("$$valuesType")),
        target);
  });
  return cls.get();
}

std::optional<I_Map_Generic> I_Map_Generic::cast(const Any& value) {
  // The native_map flag lets a native map pass without a class check; any other value must have a
  // class that implements I_Map.
  if (auto target = implementing(value, native_map, getClass())) return I_Map_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Map_Generic::genericInstance(const Type& key, const Type& value) {
  return specialise(getClass(), {key, value});
}

// Returns a native HashMap with the given key and value types, not a specialised interface class.
HashMap_Generic I_Map_Generic::createInstance(const Type& key, const Type& value) {
  return HashMap_Generic(key, value);
}

Any I_Map_Generic::get(const Any& key, const Any& fallback) const {
  // A missing key yields the fallback unchanged, so with the default fallback a miss returns an
  // empty Any.
  if (const auto* map = as<object_value_hashmap>()) return map->find(key).value_or(fallback);
  return call_method(*this, ids::get, {key, fallback});
}

Any I_Map_Generic::contains(const Any& key) const {
  if (const auto* map = as<object_value_hashmap>()) return Boolean(map->contains(key));
  return call_method(*this, ids::contains, {key});
}

Any I_Map_Generic::keys() const {
  // Builds a new List typed by the map's key type, so the result has the same element type as the
  // map's keys.
  if (const auto* map = as<object_value_hashmap>()) return List_Generic(map->key_type(), map->copy_keys());
  return read_property(*this, ids::keys);
}

Any I_Map_Generic::values() const {
  if (const auto* map = as<object_value_hashmap>()) return List_Generic(map->value_type(), map->copy_values());
  return read_property(*this, ids::values);
}

Any I_Map_Generic::length() const {
  // The native size is widened to a signed 64-bit Integer to match what a $$length property
  // returns.
  if (const auto* map = as<object_value_hashmap>()) return Integer(static_cast<std::int64_t>(map->size()));
  return read_property(*this, ids::length);
}

Any I_Map_Generic::keysType() const {
  if (const auto* map = as<object_value_hashmap>()) return map->key_type();
  return read_property(*this, ids::keysType);
}

Any I_Map_Generic::valuesType() const {
  if (const auto* map = as<object_value_hashmap>()) return map->value_type();
  return read_property(*this, ids::valuesType);
}

Class_Generic I_MutableMap_Generic::getClass() {
  static builtin_class cls(u"I_MutableMap", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A map that can be changed in place.", {u"K", u"V"})
                               .add_entry(entry_bases, I_Map_Generic::getClass())
                               .add_entry(entry_methods, member("$set", "key, value"),
                                          member("$setChecked", "key, value"), member("$remove", "key"),
                                          member("$clear")),
                           target);
  });
  return cls.get();
}

std::optional<I_MutableMap_Generic> I_MutableMap_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_map, getClass())) return I_MutableMap_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_MutableMap_Generic::genericInstance(const Type& key, const Type& value) {
  return specialise(getClass(), {key, value});
}

Any I_MutableMap_Generic::set(const Any& key, const Any& value) const {
  if (const auto* map = as<object_value_hashmap>()) {
    map->set(key, value);
    return {};
  }
  return call_method(*this, ids::set, {key, value});
}

Any I_MutableMap_Generic::setChecked(const Any& key, const Any& value) const {
  // Three stages: a native map checks types itself, a class with its own $setChecked handles it,
  // and otherwise keys and values are checked here.
  if (const auto* map = as<object_value_hashmap>()) return map->set_checked(key, value);
  if (auto method = implemented_method(*this, ids::setChecked)) return invoke_method(*this, *method, {key, value});
  // Keys are checked before values, and the first mismatch is returned before set runs, so a
  // failed check leaves the map unchanged.
  const std::array<std::pair<const property_ident_untyped*, const Any*>, 2> checks{
      {{&ids::keysType, &key}, {&ids::valuesType, &value}}};
  for (const auto& [ident, checked] : checks) {
    auto property = readable_property(*this, *ident);
    // A class without a readable type property has no check for that side.
    if (!property) continue;
    // The property value is forced first, and a result that is not a Type also skips the check.
    if (auto type = Type::cast(force(property->get(*this)))) {
      Any mismatch = detail::check_type(*type, *checked);
      if (!mismatch.is_none()) return mismatch;
    }
  }
  // Goes through set, so the write uses the native map or the $set member.
  return set(key, value);
}

Any I_MutableMap_Generic::remove(const Any& key) const {
  // The value removed from the native map is dropped, and the result only says whether the key was
  // present.
  if (const auto* map = as<object_value_hashmap>()) return Boolean(map->remove(key).has_value());
  return call_method(*this, ids::remove, {key});
}

Any I_MutableMap_Generic::clear() const {
  if (const auto* map = as<object_value_hashmap>()) {
    map->clear();
    return {};
  }
  return call_method(*this, ids::clear, {});
}

}  // namespace vesk
