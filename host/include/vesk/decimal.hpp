// Decimal numbers kept as their exact text: "1.10" stays "1.10".
#pragma once

#include <optional>

#include "vesk/string.hpp"

namespace vesk {

class Decimal : public Any {
 public:
  // The text must be a decimal literal: optional sign, digits with an
  // optional fraction, optional exponent; or Infinity/NaN forms.
  static std::optional<Decimal> fromString(const String& text);
  static std::optional<Decimal> cast(const Any& value);
  static Class_Generic getClass();
  String toString() const;
  // The value as the nearest double (for comparisons).
  double toDouble() const;

 private:
  explicit Decimal(Any value) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
