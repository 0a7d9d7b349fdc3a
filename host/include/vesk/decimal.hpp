// Decimal numbers kept as their exact text: "1.10" stays "1.10".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk/string.hpp"

namespace vesk {

// A decimal literal reduced for exact comparison: the value is
// digits * 10^exponent, with digits free of leading and trailing zeros
// (empty for zero).
struct decimal_parts {
  enum class form : std::uint8_t { finite, infinite, nan, signaling_nan };
  form kind = form::finite;
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  // The literal's parts, or nothing when the text is no decimal literal.
  static std::optional<decimal_parts> parse(std::u16string_view text);
  bool is_nan() const noexcept { return kind == form::nan || kind == form::signaling_nan; }
  // Exact; unordered when either side is a NaN. Zeros compare equal
  // whatever their sign.
  friend std::partial_ordering operator<=>(const decimal_parts& a, const decimal_parts& b) noexcept;
  friend bool operator==(const decimal_parts& a, const decimal_parts& b) noexcept { return std::is_eq(a <=> b); }
};

class object_value_decimal final : public object_value {
 public:
  object_value_decimal(String text, decimal_parts parts);
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Exact against Decimal and Integer, through the nearest double against
  // Float.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override { return text_.str(); }

  const String& text() const noexcept { return text_; }
  const decimal_parts& parts() const noexcept { return parts_; }
  double to_double() const noexcept { return double_; }

 private:
  String text_;
  decimal_parts parts_;
  double double_;
};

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
