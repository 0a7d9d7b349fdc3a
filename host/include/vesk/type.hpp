// Static types: unions or intersections of parts, where a part is a class, a
// nested type, a predicate function or a literal value.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "vesk/class.hpp"

namespace vesk {

class object_value_type;

class Type : public Any {
 public:
  enum class part_kind { class_part, type_part, predicate_part, literal_part };
  struct part {
    part_kind kind;
    Any value;  // the class, nested Type, predicate invokable or literal
  };

  // The untyped type (no static information); also what a default Type is.
  Type();
  static Type any();
  static Type untyped();
  static Type none();  // the class None
  static Type of(const Class_Generic& cls);
  static Type union_of(const std::vector<Type>& types);
  static Type intersection_of(const std::vector<Type>& types);
  static Type option(const Type& type);  // the type or None
  static Type literal(const Any& value);
  static Type predicate(const Any& function);
  static std::optional<Type> cast(const Any& value);
  static Class_Generic getClass();

  const std::vector<part>& parts() const;
  bool isAny() const;
  bool isUntyped() const;
  bool isUnion() const;  // more than one part, joined as a union
  bool isIntersection() const;
  bool isNone() const;  // exactly the class None
  // A union of exactly one type and None.
  bool isOption() const;
  // The non-None side of an option.
  std::optional<Type> optionValue() const;

  // The single class this type stands for. With allow_conversion an option
  // or a one-part nested type gives its class too.
  std::optional<Class_Generic> toClass(bool allow_conversion = true) const;
  // Every value of this type is also of `other`.
  bool specializes(const Type& other) const;
  // The value is of this type.
  bool accepts(const Any& value) const;
  // Text such as "Integer", "String | None", "List<String>".
  String toString() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(const object_value_type* value) noexcept;
  const object_value_type& impl() const noexcept;
};

}  // namespace vesk
