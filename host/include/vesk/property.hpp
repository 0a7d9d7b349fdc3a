// Properties: a getter, an optional setter and documentation.
#pragma once

#include <optional>

#include "vesk/invokable.hpp"

namespace vesk {

class Property : public Any {
 public:
  // An independent property's getter takes no argument; otherwise it takes
  // the object. A setter takes the object and the new value.
  Property(Any getter, Any setter = {}, String doc = {}, bool independent = false);
  // A read-only independent property answering one value.
  static Property constant(Any value, String doc = {});
  static std::optional<Property> cast(const Any& value);
  static Class_Generic getClass();

  Any getter() const;  // an invokable, or None
  Any setter() const;  // an invokable, or None
  String doc() const;
  bool isIndependent() const;
  Type type() const;  // the getter's result type
  // Reads the property of `self`; an Error when there is no getter.
  Any get(const Any& self) const;
  // Writes it; an Error when there is no setter.
  Any set(const Any& self, const Any& value) const;

 private:
  explicit Property(Any value, int) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
