/*
 * Defines the I_Set and I_MutableSet interface classes and the wrappers for reading and changing
 * sets. Each operation serves a native object_value_hashset directly and otherwise calls the
 * member of the same id. extend and its fallback follow the same pattern as the sequence
 * interfaces, with insert in place of append.
 */
#include "vesk/interfaces.hpp"

// Above this layer (see host/README.md): a native set is served directly.
#include "vesk/hashset.hpp"

#include "interface_support.hpp"

namespace vesk {

using namespace interface_support;

// ---------------------------------------------------------------------------
// I_Set, I_MutableSet

Class_Generic I_Set_Generic::getClass() {
  static builtin_class cls(u"I_Set", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A collection of distinct values.", {u"T"})
                               .add_entry(entry_bases, I_Iterable_Generic::getClass())
                               .add_entry(entry_properties, property_builder("$$length")),
                           target);
  });
  return cls.get();
}

std::optional<I_Set_Generic> I_Set_Generic::cast(const Any& value) {
  // Native sets pass without a class check; other values need a class that implements I_Set.
  if (auto target = implementing(value, native_set, getClass())) return I_Set_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Set_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_Set_Generic::length() const {
  // The native size is widened to a 64-bit Integer.
  if (const auto* set = as<object_value_hashset>()) return Integer(static_cast<std::int64_t>(set->size()));
  return read_property(*this, ids::length);
}

Class_Generic I_MutableSet_Generic::getClass() {
  static builtin_class cls(u"I_MutableSet", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A set that can be changed in place.", {u"T"})
                               .add_entry(entry_bases, I_Set_Generic::getClass())
                               .add_entry(entry_methods, member("$insert", "value"), member("$remove", "value"),
                                          member("$extend", "items"), member("$clear")),
                           target);
  });
  return cls.get();
}

std::optional<I_MutableSet_Generic> I_MutableSet_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_set, getClass())) return I_MutableSet_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_MutableSet_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_MutableSet_Generic::insert(const Any& value) const {
  // The result of the native insert is passed back unchanged.
  if (const auto* set = as<object_value_hashset>()) return set->insert(value);
  return call_method(*this, ids::insert, {value});
}

Any I_MutableSet_Generic::remove(const Any& value) const {
  if (const auto* set = as<object_value_hashset>()) return Boolean(set->remove(value));
  return call_method(*this, ids::remove, {value});
}

Any I_MutableSet_Generic::extend(const Any& items) const {
  if (const auto* set = as<object_value_hashset>()) {
    // All items are collected and checked against the element type first, so a mismatch returns
    // before any insert and leaves the set as it was.
    std::vector<Any> collected;
    Any status = collect(items, set->element_type(), collected);
    if (!status.is_none()) return status;
    // The results of the individual inserts are not examined.
    for (const Any& item : collected) set->insert(item);
    return {};
  }
  if (auto method = implemented_method(*this, ids::extend)) return invoke_method(*this, *method, {items});
  // Without a native set or an $extend member, each item goes through insert one at a time.
  return add_each(items, [this](const Any& item) { return insert(item); });
}

Any I_MutableSet_Generic::clear() const {
  // A native set is emptied in place and the call returns an empty Any.
  if (const auto* set = as<object_value_hashset>()) {
    set->clear();
    return {};
  }
  return call_method(*this, ids::clear, {});
}

}  // namespace vesk
