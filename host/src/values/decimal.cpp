/*
 * Parses decimal literals into a sign, a normalised digit string with a power-of-ten exponent, or
 * an infinity or NaN form, and backs each Decimal with three things: its original text, those
 * parts, and the nearest double, which is computed once in the constructor. Comparisons with other
 * decimals and with integers go through compare_finite on normalised digits; an integer is first
 * turned into the same digit view. Comparisons with floats use the cached double. Hashing follows
 * the same equality: a whole number that fits an int64 hashes as that integer, and anything else
 * hashes through the double. Decimal::fromString parses first and only builds the value when
 * parsing succeeds.
 */
#include "vesk/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "vesk/values.hpp"

// Above this layer (see host/README.md): the Decimal class is described with
// the class builder and I_Immutable.
#include "vesk/builder.hpp"
#include "vesk/interfaces.hpp"

namespace vesk {
namespace {

// Exponents beyond this saturate: no double and no sane literal gets there,
// and it keeps the adjusted exponent clear of overflow.
constexpr std::int64_t exponent_limit = 1'000'000'000'000'000'000;

bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// Only uppercase ASCII in text is folded, so lower must already be lowercase. The lengths must
// match too: "INF" equals "inf", but "INFX" does not.
bool equals_ignoring_case(std::u16string_view text, std::u16string_view lower) noexcept {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char16_t a, char16_t b) {
    return (a >= u'A' && a <= u'Z' ? static_cast<char16_t>(a - u'A' + u'a') : a) == b;
  });
}

// The position of the leading digit relative to the decimal point.
std::int64_t adjusted_exponent(const decimal_parts& parts) noexcept {
  // For example 12.3, stored as digits "123" with exponent -1, gives -1 + 3 - 1 = 1, since its
  // leading digit is in the tens place.
  return parts.exponent + static_cast<std::int64_t>(parts.digits.size()) - 1;
}

// A finite number as normalised digits * 10^exponent, borrowing the digits.
struct finite_view {
  bool negative;
  // Empty digits stand for zero, whatever the sign says; there are no leading or trailing zeros
  // otherwise.
  std::string_view digits;
  std::int64_t exponent;
};

// Both sides must be normalised, so that empty digits alone mean zero and the digit strings carry
// no padding. Signs decide first, and two zeros are equivalent whatever their sign flags say.
std::partial_ordering compare_finite(const finite_view& a, const finite_view& b) noexcept {
  const auto sign = [](const finite_view& v) { return v.digits.empty() ? 0 : (v.negative ? -1 : 1); };
  const int sign_a = sign(a);
  if (const auto order = sign_a <=> sign(b); std::is_neq(order)) return order;
  if (sign_a == 0) return std::partial_ordering::equivalent;
  // With equal exponents of the leading digit and no trailing zeros, the
  // digit strings order like the magnitudes.
  const auto exponent_a = a.exponent + static_cast<std::int64_t>(a.digits.size());
  // For example 12.3 ("123", -1) against 9 ("9", 0) gives 2 against 1, so 12.3 is the larger. For
  // 1.2 against 1.23 the exponents tie, and "12" < "123" decides.
  const auto exponent_b = b.exponent + static_cast<std::int64_t>(b.digits.size());
  const std::partial_ordering magnitude =
      exponent_a != exponent_b ? exponent_a <=> exponent_b : a.digits.compare(b.digits) <=> 0;
  // For negatives a larger magnitude is the smaller number, so the order is flipped.
  return sign_a > 0 ? magnitude : 0 <=> magnitude;  // NOLINT(modernize-use-nullptr): reversed order
}

// The digits of an integer's magnitude, written into the caller's buffer.
finite_view integer_view(std::int64_t value, std::array<char, 24>& buffer) noexcept {
  // Through unsigned, so that the most negative value has a magnitude too.
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Twenty-four chars hold the twenty digits of the largest uint64. The view returned borrows this
  // buffer, so the buffer must outlive it.
  auto* const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude).ptr;
  std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::int64_t exponent = 0;
  // Trailing zeros move into the exponent to match the normalised form of decimal_parts: 1200
  // becomes "12" with exponent 2. Zero is written as "0", which strips to empty.
  while (!digits.empty() && digits.back() == '0') {
    digits.remove_suffix(1);
    ++exponent;
  }
  return {value < 0, digits, digits.empty() ? 0 : exponent};
}

finite_view view_of(const decimal_parts& parts) noexcept { return {parts.negative, parts.digits, parts.exponent}; }

// Drops leading and trailing zeros from digits * 10^exponent.
void normalise(decimal_parts& parts) {
  // For example "001200" with exponent -2: first is 2 and last is 3, so the exponent grows by 6 -
  // 1 - 3 = 2 to 0, and the digits become "12".
  const auto first = parts.digits.find_first_not_of('0');
  // Empty or all-zero digits become the canonical zero: empty digits with exponent 0.
  if (first == std::string::npos) {
    parts.digits.clear();
    parts.exponent = 0;
    return;
  }
  const auto last = parts.digits.find_last_not_of('0');
  parts.exponent += static_cast<std::int64_t>(parts.digits.size() - 1 - last);
  parts.digits = parts.digits.substr(first, last - first + 1);
}

// The finite case converts the original literal rather than the digits, so the rounding is that of
// the written text. Infinities and NaNs keep their sign.
double parts_to_double(const decimal_parts& parts, std::u16string_view text) noexcept {
  const double sign = parts.negative ? -1.0 : 1.0;
  switch (parts.kind) {
    case decimal_parts::form::infinite:
      return sign * std::numeric_limits<double>::infinity();
    case decimal_parts::form::nan:
    case decimal_parts::form::signaling_nan:
      return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    case decimal_parts::form::finite:
      break;
  }
  // "-0" gives a negative zero.
  if (parts.digits.empty()) return sign * 0.0;
  // from_chars takes no '+' and reads only chars; a valid literal is ASCII.
  if (!text.empty() && text.front() == u'+') text.remove_prefix(1);
  std::string ascii(text.begin(), text.end());
  double value = 0.0;
  const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // On this error from_chars leaves value untouched. The adjusted exponent then tells overflow
  // from underflow: 1e400 gives infinity, and 1e-400 gives a signed zero.
  if (error == std::errc::result_out_of_range) {
    return adjusted_exponent(parts) > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }
  return value;
}

// A failure is only reported on stderr; the class keeps whatever apply left in it.
void populate_decimal_class(object_value_class& cls) {
  const Any result = class_builder_base()
                         .add_entry(entry_module, "vesk")
                         .add_entry(entry_flag, Integer(static_cast<std::int64_t>(trait_value)))
                         .add_entry(entry_bases, I_Immutable::getClass())
                         .add_entry(entry_doc, "A decimal number that keeps the text it was written as.")
                         .apply(cls);
  if (auto error = Error::cast(result)) {
    fmt::print(stderr, "vesk: class Decimal is incomplete: {}\n", error->message().toUTF8());
  }
}

}  // namespace

// For example "-12.50e3" gives negative, digits "1250", two fraction digits and exponent 3, so the
// exponent is 1. Normalising then gives "125" with exponent 2, which is -12500. Both ".5" and "5."
// are accepted, but ".", "e5" and text with spaces are not.
std::optional<decimal_parts> decimal_parts::parse(std::u16string_view text) {
  decimal_parts parts;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) parts.negative = text[i++] == u'-';
  const std::u16string_view rest = text.substr(i);
  // A sign may precede the words, as in "-inf" or "+NaN"; the sign is kept for them too.
  if (equals_ignoring_case(rest, u"infinity") || equals_ignoring_case(rest, u"inf")) {
    parts.kind = form::infinite;
    return parts;
  }
  if (equals_ignoring_case(rest, u"nan")) {
    parts.kind = form::nan;
    return parts;
  }
  if (equals_ignoring_case(rest, u"snan")) {
    parts.kind = form::signaling_nan;
    return parts;
  }

  std::int64_t fraction_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) parts.digits += static_cast<char>(text[i]);
  if (i < text.size() && text[i] == u'.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++fraction_digits) parts.digits += static_cast<char>(text[i]);
  }
  if (parts.digits.empty()) return std::nullopt;

  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative_exponent = text[i++] == u'-';
    // An exponent marker needs at least one digit, so "1e" and "1e+" are rejected.
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - u'0'), exponent_limit);
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // Each fraction digit lowers the exponent by one: "1.25" is 125 * 10^-2.
  parts.exponent = exponent - fraction_digits;
  normalise(parts);
  return parts;
}

std::partial_ordering operator<=>(const decimal_parts& a, const decimal_parts& b) noexcept {
  using form = decimal_parts::form;
  // NaN on either side leaves the pair unordered, even against itself.
  if (a.is_nan() || b.is_nan()) return std::partial_ordering::unordered;
  if (a.kind == form::infinite || b.kind == form::infinite) {
    // Only the sign of a finite value matters against an infinity.
    const auto rank = [](const decimal_parts& p) { return p.kind == form::infinite ? (p.negative ? -1 : 1) : 0; };
    return rank(a) <=> rank(b);
  }
  return compare_finite(view_of(a), view_of(b));
}

// parts_to_double reads parts_ and text_, so both must be declared before double_.
object_value_decimal::object_value_decimal(String text, decimal_parts parts)
    : text_(std::move(text)), parts_(std::move(parts)), double_(parts_to_double(parts_, text_.view())) {}

Class_Generic object_value_decimal::raw_class() const { return Decimal::getClass(); }

// A finite value with exponent >= 0 and adjusted exponent < 19 is whole and has at most 19 digits,
// so it fits a uint64. For example "1.5e3", stored as "15" with exponent 2, builds 1500 and hashes
// like Integer 1500.
std::uint64_t object_value_decimal::hash_value() const noexcept {
  // Equal numbers hash alike across Decimal, Integer and Float: integers in
  // range exactly, everything else through the nearest double.
  if (parts_.kind == decimal_parts::form::finite && parts_.exponent >= 0 && adjusted_exponent(parts_) < 19) {
    std::uint64_t magnitude = 0;
    for (const char digit : parts_.digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
    for (std::int64_t i = 0; i < parts_.exponent; ++i) magnitude *= 10;
    // Only magnitudes up to the int64 maximum are hashed as integers, so the negation below cannot
    // overflow. Larger values, like non-whole ones such as 0.5, fall through to the double.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      const auto value = static_cast<std::int64_t>(magnitude);
      return integer_hash(parts_.negative ? -value : value);
    }
  }
  return float_hash(double_);
}

bool object_value_decimal::equals(const object_value& other) const noexcept { return std::is_eq(compare_value(other)); }

std::partial_ordering object_value_decimal::compare_value(const object_value& other) const noexcept {
  switch (other.type()) {
    case ObjectType::Integer:
      if (const auto* integer = dynamic_cast<const object_value_integer*>(&other)) {
        // The integer's value cannot change how an infinity or NaN compares, so it is compared
        // against a default decimal_parts instead.
        if (parts_.kind != decimal_parts::form::finite) return parts_ <=> decimal_parts();
        std::array<char, 24> buffer{};
        return compare_finite(view_of(parts_), integer_view(integer->value(), buffer));
      }
      break;
    case ObjectType::Float:
      // The cached double decides here, so "0.1" equals Float 0.1 even though the decimal is
      // exact.
      if (const auto* number = dynamic_cast<const object_value_float*>(&other)) return double_ <=> number->value();
      break;
    default:
      // Other decimals arrive through the generic kind, so they are told apart by the cast.
      if (const auto* decimal = dynamic_cast<const object_value_decimal*>(&other)) return parts_ <=> decimal->parts_;
      break;
  }
  return std::partial_ordering::unordered;
}

std::optional<Decimal> Decimal::fromString(const String& text) {
  auto parts = decimal_parts::parse(text.view());
  if (!parts) return std::nullopt;
  // The text is kept exactly as given, so "1.50" still prints its trailing zero, although its
  // parts are normalised.
  return Decimal(Any::make<object_value_decimal>(text, std::move(*parts)));
}

std::optional<Decimal> Decimal::cast(const Any& value) {
  if (!value.as<object_value_decimal>()) return std::nullopt;
  return Decimal(value);
}

Class_Generic Decimal::getClass() {
  // The class is built once, on the first call.
  static const builtin_class cls(u"Decimal", &populate_decimal_class);
  return cls.get();
}

String Decimal::toString() const { return static_cast<const object_value_decimal*>(get())->text(); }

double Decimal::toDouble() const { return static_cast<const object_value_decimal*>(get())->to_double(); }

}  // namespace vesk
