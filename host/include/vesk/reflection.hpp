// Generic member access, identity, hashing, ordering and display of values.
// Lookups consult the dynamic-member protocol (__method__, __property__,
// __compare__, __display__, __isSame__, ...) on instances whose class
// defines it; the raw_* forms look at class tables only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vesk/property.hpp"

namespace vesk {

// Method identifiers of the dynamic-member protocol and of operators that
// every value may answer.
namespace ids {
extern const method_ident_untyped method_;          // __method__
extern const method_ident_untyped property_;        // __property__
extern const method_ident_untyped own_method_;      // __ownMethod__
extern const method_ident_untyped own_methods_;     // __ownMethods__
extern const method_ident_untyped own_property_;    // __ownProperty__
extern const method_ident_untyped own_properties_;  // __ownProperties__
extern const method_ident_untyped insert_method_;   // __insertMethod__
extern const method_ident_untyped insert_property_; // __insertProperty__
extern const method_ident_untyped remove_method_;   // __removeMethod__
extern const method_ident_untyped remove_property_; // __removeProperty__
extern const method_ident_untyped compare_;         // __compare__
extern const method_ident_untyped display_;         // __display__
extern const method_ident_untyped is_same_;         // __isSame__
extern const method_ident_untyped init_;            // __init__, the constructor
extern const method_ident_untyped add_;             // __add__
extern const method_ident_untyped mul_;             // __mul__
extern const method_ident_untyped iadd_;            // __iadd__
extern const method_ident_untyped imul_;            // __imul__
extern const method_ident_untyped sub_;             // __sub__
extern const method_ident_untyped isub_;            // __isub__
extern const method_ident_untyped div_;             // __div__
extern const method_ident_untyped idiv_;            // __idiv__
}  // namespace ids

// The method as found in the class tables (unbound), or None.
std::optional<I_Invokable_Generic> raw_method_of(const Any& value, const method_ident_untyped& ident);
std::optional<Property> raw_property_of(const Any& value, const property_ident_untyped& ident);
// With the dynamic-member protocol and members attached to the object.
std::optional<I_Invokable_Generic> method_of(const Any& value, const method_ident_untyped& ident);
std::optional<Property> property_of(const Any& value, const property_ident_untyped& ident);
// Members attached to the object itself, by name.
std::vector<std::pair<String, I_Invokable_Generic>> own_methods_of(const Any& value);
std::vector<std::pair<String, Property>> own_properties_of(const Any& value);
// Attaches a constant property to the object: None or an Error.
Any insert_property_value(const Any& value, const property_ident_untyped& ident, const Any& property_value);
Any insert_method(const Any& value, const method_ident_untyped& ident, const I_Invokable_Generic& function);
// Removes a property attached to the object; false when it has none of
// that name.
bool remove_property(const Any& value, const property_ident_untyped& ident);
// Names of the fields of the value's class, in slot order.
std::vector<field_ident_untyped> fields_idents(const Any& value);

// Value hash for immutable values, identity hash otherwise. These three
// throw comparison_error when a value cannot be hashed or compared
// (comparison_failure.hpp), and recursion_error when values nest too deep.
std::uint64_t hash_of(const Any& value);
// Negative, zero or positive. Numbers compare by value across Integer and
// Float, texts by code units, sequences element-wise; unrelated values by
// kind and then identity. None sorts first.
std::int64_t compare_objects(const Any& a, const Any& b);
// Value equality (as compare_objects == 0, with __isSame__ honoured).
bool equal_objects(const Any& a, const Any& b);
// Equality of keys and of the items a search looks for: value equality, and
// NaN finds NaN of its kind (Float or Decimal), which no comparison equals,
// as a search in Python finds the very NaN object it was given.
bool same_key(const Any& a, const Any& b);
// Identity of the object; 0 for None.
std::int64_t object_id(const Any& value);
// Human-readable text of a value.
String display(const Any& value);
// The qualified name of a class (or of the class of a value).
String qualname(const Any& value);

namespace internal {
// Resolves indirections (lazy values, weak references, external values).
Any unwrap(const Any& value);
// The value when it is an instance of `cls` or of a subclass.
std::optional<Any> cast_object(const Any& value, const Class_Generic& cls);
}  // namespace internal

// The Any class: the root every class descends from.
Class_Generic any_class();

}  // namespace vesk
