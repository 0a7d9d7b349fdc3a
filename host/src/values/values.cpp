/*
 * Implements the built-in scalar values Integer, Float, ByteArray, Boolean, Undefined and None as
 * object_value subclasses held by Any handles. Shared instances exist for true, false, Undefined,
 * the empty byte array and the integers -5 to 256. Numeric equality is defined through
 * compare_value: Integer and Float are ordered exactly by compare_integer_float, and a comparison
 * with a Decimal is handed to the decimal and then flipped. Hashes agree with that equality:
 * float_hash sends whole doubles within int64 range to integer_hash, so 3 and 3.0 hash alike. Each
 * getClass builds its class description once through populate_value_class.
 */
#include "vesk/values.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "vesk/decimal.hpp"

// Above this layer (see host/README.md): the classes of these values are
// described with the class builder and I_Immutable.
#include "vesk/builder.hpp"
#include "vesk/interfaces.hpp"

namespace vesk {
namespace {

// This is 2^63, which a double holds exactly. The int64 range is [-2^63, 2^63).
constexpr double two_to_63 = 9223372036854775808.0;

// The finaliser of splitmix64: spreads every input bit over the result, as
// the power-of-two tables of the hash maps need.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Each char is widened as is, so this holds only for ASCII text.
std::u16string ascii_to_utf16(std::string_view text) { return {text.begin(), text.end()}; }

// fmt prints whole doubles without a point, so 3.0 would read "3" and look like an integer. ".0"
// restores the point, while "1e+20", "inf" and "nan" are left as they are.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The decimal on the other side of a number comparison, if that is what it is.
const object_value_decimal* as_decimal(const object_value& other) noexcept {
  // Decimals arrive with the generic Object kind, so other kinds skip the dynamic_cast.
  if (other.type() != ObjectType::Object) return nullptr;
  return dynamic_cast<const object_value_decimal*>(&other);
}

// The body of a bytes literal: printable ASCII as is, escapes for the rest.
std::u16string bytes_literal(std::string_view bytes) {
  constexpr std::string_view hex = "0123456789abcdef";
  std::u16string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) {
    // Unsigned, so that bytes above 0x7f index hex within 0 to 15. For example 0xff becomes "\xff"
    // and 0x07 becomes "\x07".
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '\\': text += u"\\\\"; break;
      case '\'': text += u"\\'"; break;
      case '\t': text += u"\\t"; break;
      case '\n': text += u"\\n"; break;
      case '\r': text += u"\\r"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          text += static_cast<char16_t>(c);
        } else {
          text += u"\\x";
          text += static_cast<char16_t>(hex[c >> 4]);
          text += static_cast<char16_t>(hex[c & 0xf]);
        }
    }
  }
  return text;
}

// Shared by every class in this file. Errors are only reported on stderr.
void populate_value_class(object_value_class& cls, const char* doc) {
  const Any result = class_builder_base()
                         .add_entry(entry_module, "vesk")
                         .add_entry(entry_flag, Integer(static_cast<std::int64_t>(trait_value)))
                         .add_entry(entry_bases, I_Immutable::getClass())
                         .add_entry(entry_doc, doc)
                         .apply(cls);
  if (auto error = Error::cast(result)) {
    fmt::print(stderr, "vesk: built-in class is incomplete: {}\n", error->message().toUTF8());
  }
}

class object_value_boolean final : public object_value {
 public:
  explicit object_value_boolean(bool value) noexcept : value_(value) {}
  ObjectType type() const noexcept override { return ObjectType::Boolean; }
  Class_Generic raw_class() const override { return Boolean::getClass(); }
  std::uint64_t hash_value() const noexcept override { return integer_hash(value_ ? 1 : 0); }
  // Identity is enough here because the Boolean constructor only ever takes one of the two objects
  // from boolean_object.
  bool equals(const object_value& other) const noexcept override { return this == &other; }
  bool is_immutable() const noexcept override { return true; }
  std::partial_ordering compare_value(const object_value& other) const noexcept override {
    // false orders before true, and anything that is not a boolean is unordered.
    if (const auto* boolean = dynamic_cast<const object_value_boolean*>(&other)) return value_ <=> boolean->value_;
    return std::partial_ordering::unordered;
  }
  std::optional<std::u16string> display_text() const override { return value_ ? u"true" : u"false"; }

 private:
  bool value_;
};

const object_value_boolean* boolean_object(bool value) {
  // These function-local statics are built once, on the first call, and handed out from then on.
  static const detail::immortal<object_value_boolean> true_object(std::in_place, true);
  static const detail::immortal<object_value_boolean> false_object(std::in_place, false);
  return value ? true_object.get() : false_object.get();
}

class object_value_undefined final : public object_value {
 public:
  object_value_undefined() noexcept = default;
  ObjectType type() const noexcept override { return ObjectType::Undefined; }
  Class_Generic raw_class() const override { return Undefined::getClass(); }
  bool is_immutable() const noexcept override { return true; }
  std::optional<std::u16string> display_text() const override { return u"Undefined"; }
};

const object_value_undefined* undefined_object() {
  static const detail::immortal<object_value_undefined> undefined(std::in_place);
  return undefined.get();
}

// Integers this small are made on hot paths all the time: share them.
constexpr std::int64_t small_integer_min = -5;
// Inclusive bounds, so the cache holds 262 objects.
constexpr std::int64_t small_integer_max = 256;

const object_value_integer* small_integer(std::int64_t value) {
  struct cache {
    cache() {
      // Slot i holds small_integer_min + i: slot 0 is -5 and slot 261 is 256.
      for (std::size_t i = 0; i < slots.size(); ++i) slots[i].emplace(small_integer_min + static_cast<std::int64_t>(i));
    }
    std::array<detail::immortal<object_value_integer>, small_integer_max - small_integer_min + 1> slots;
  };
  static const cache integers;
  // value must lie within the cached range; the Integer constructor checks it before calling.
  return integers.slots[static_cast<std::size_t>(value - small_integer_min)].get();
}

const object_value_bytearray* empty_bytearray() {
  static const detail::immortal<object_value_bytearray> empty(std::in_place, std::string());
  return empty.get();
}

}  // namespace

std::uint64_t integer_hash(std::int64_t value) noexcept { return mix(static_cast<std::uint64_t>(value)); }

// Every NaN hashes alike. A whole double within int64 range hashes as that integer, so -0.0 and
// 0.0 both hash as integer 0. Anything else hashes its bit pattern.
std::uint64_t float_hash(double value) noexcept {
  if (std::isnan(value)) return mix(0x7ff8000000000000ULL);
  if (value >= -two_to_63 && value < two_to_63 && std::trunc(value) == value) {
    return integer_hash(static_cast<std::int64_t>(value));
  }
  return mix(std::bit_cast<std::uint64_t>(value));
}

std::partial_ordering compare_integer_float(std::int64_t integer, double number) noexcept {
  if (std::isnan(number)) return std::partial_ordering::unordered;
  // No int64 reaches 2^63 or more, and that includes +infinity.
  if (number >= two_to_63) return std::partial_ordering::less;
  // -2^63 itself fits an int64, so only values below it, down to -infinity, land here.
  if (number < -two_to_63) return std::partial_ordering::greater;
  // Both sides now fit an int64 once the fraction is gone; the fraction
  // decides a tie.
  const double whole = std::trunc(number);
  const auto truncated = static_cast<std::int64_t>(whole);
  if (integer != truncated) return integer <=> truncated;
  // For example 3 against 3.5: both truncate to 3, and the fraction makes the integer less. For -3
  // against -3.5, -3.5 is below -3, so the integer is greater.
  if (number > whole) return std::partial_ordering::less;
  if (number < whole) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// Integer

Class_Generic object_value_integer::raw_class() const { return Integer::getClass(); }

bool object_value_integer::equals(const object_value& other) const noexcept { return std::is_eq(compare_value(other)); }

std::partial_ordering object_value_integer::compare_value(const object_value& other) const noexcept {
  switch (other.type()) {
    case ObjectType::Integer:
      if (const auto* integer = dynamic_cast<const object_value_integer*>(&other)) return value_ <=> integer->value();
      break;
    case ObjectType::Float:
      if (const auto* number = dynamic_cast<const object_value_float*>(&other)) {
        return compare_integer_float(value_, number->value());
      }
      break;
    default:
      // The decimal compares itself with this integer; 0 <=> flips less and greater and leaves
      // unordered as it is.
      if (const auto* decimal = as_decimal(other)) return 0 <=> decimal->compare_value(*this);  // NOLINT(modernize-use-nullptr): reversed order
      break;
  }
  return std::partial_ordering::unordered;
}

std::optional<std::u16string> object_value_integer::display_text() const {
  std::array<char, 24> buffer{};
  // The buffer holds "-9223372036854775808", which is twenty chars.
  auto* const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value_).ptr;
  return ascii_to_utf16(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
}

// Values in the cached range share one object each; every other value allocates a new one.
Integer::Integer(std::int64_t value)
    : Any(value >= small_integer_min && value <= small_integer_max ? Any(small_integer(value))
                                                                   : Any(fresh, new object_value_integer(value))) {}

std::optional<Integer> Integer::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() != ObjectType::Integer) return std::nullopt;
  return Integer(value, 0);
}

Class_Generic Integer::getClass() {
  static const builtin_class cls(u"Integer",
                                 [](object_value_class& c) { populate_value_class(c, "A 64-bit signed integer."); });
  return cls.get();
}

std::int64_t Integer::value() const noexcept {
  const auto* integer = static_cast<const object_value_integer*>(get());
  // An empty handle reads as 0.
  return integer ? integer->value() : 0;
}

String Integer::toString() const {
  const auto* integer = static_cast<const object_value_integer*>(get());
  // An empty handle prints as "0", to match value().
  return integer ? String(*integer->display_text()) : String(u"0");
}

// Float

Class_Generic object_value_float::raw_class() const { return Float::getClass(); }

bool object_value_float::equals(const object_value& other) const noexcept { return std::is_eq(compare_value(other)); }

std::partial_ordering object_value_float::compare_value(const object_value& other) const noexcept {
  switch (other.type()) {
    case ObjectType::Float:
      if (const auto* number = dynamic_cast<const object_value_float*>(&other)) return value_ <=> number->value();
      break;
    case ObjectType::Integer:
      if (const auto* integer = dynamic_cast<const object_value_integer*>(&other)) {
        // Flipped, because compare_integer_float orders the integer against the float.
        return 0 <=> compare_integer_float(integer->value(), value_);  // NOLINT(modernize-use-nullptr): reversed order
      }
      break;
    default:
      if (const auto* decimal = as_decimal(other)) return 0 <=> decimal->compare_value(*this);  // NOLINT(modernize-use-nullptr): reversed order
      break;
  }
  return std::partial_ordering::unordered;
}

std::optional<std::u16string> object_value_float::display_text() const { return ascii_to_utf16(float_text(value_)); }

// There is no cache for floats, so each one allocates.
Float::Float(double value) : Any(fresh, new object_value_float(value)) {}

std::optional<Float> Float::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() != ObjectType::Float) return std::nullopt;
  return Float(value, 0);
}

Class_Generic Float::getClass() {
  static const builtin_class cls(
      u"Float", [](object_value_class& c) { populate_value_class(c, "A double-precision floating-point number."); });
  return cls.get();
}

double Float::value() const noexcept {
  const auto* number = static_cast<const object_value_float*>(get());
  return number ? number->value() : 0.0;
}

String Float::toString() const { return String::fromUTF8(float_text(value())); }

// ByteArray

Class_Generic object_value_bytearray::raw_class() const { return ByteArray::getClass(); }

// A byte array only equals another byte array, so its hash need not agree with the numeric hashes.
std::uint64_t object_value_bytearray::hash_value() const noexcept { return std::hash<std::string_view>{}(bytes_); }

bool object_value_bytearray::equals(const object_value& other) const noexcept {
  const auto* bytes = dynamic_cast<const object_value_bytearray*>(&other);
  return bytes && bytes->bytes_ == bytes_;
}

std::partial_ordering object_value_bytearray::compare_value(const object_value& other) const noexcept {
  // char_traits<char> orders as unsigned char.
  if (const auto* bytes = dynamic_cast<const object_value_bytearray*>(&other)) return bytes_.compare(bytes->bytes_) <=> 0;
  return std::partial_ordering::unordered;
}

std::optional<std::u16string> object_value_bytearray::display_text() const {
  // For example the bytes a and newline display as b'a\n'.
  return u"b'" + bytes_literal(bytes_) + u"'";
}

ByteArray::ByteArray() : Any(empty_bytearray()) {}

// Every empty ByteArray shares one object.
ByteArray::ByteArray(std::string bytes)
    : Any(bytes.empty() ? Any(empty_bytearray()) : Any::make<object_value_bytearray>(std::move(bytes))) {}

// With size 0, data is never read.
ByteArray::ByteArray(const void* data, std::size_t size)
    : ByteArray(size == 0 ? std::string() : std::string(static_cast<const char*>(data), size)) {}

ByteArray ByteArray::fromString(const String& text) { return ByteArray(text.toUTF8()); }

std::optional<ByteArray> ByteArray::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() != ObjectType::ByteArray) return std::nullopt;
  return ByteArray(value, 0);
}

Class_Generic ByteArray::getClass() {
  static const builtin_class cls(u"ByteArray",
                                 [](object_value_class& c) { populate_value_class(c, "Immutable bytes."); });
  return cls.get();
}

const std::string& ByteArray::bytes() const noexcept {
  const auto* bytes = static_cast<const object_value_bytearray*>(get());
  // An empty handle falls back to the shared empty bytes, so a reference can still be returned.
  return bytes ? bytes->bytes() : empty_bytearray()->bytes();
}

// Unlike display_text, this gives only the escaped body, without the b'' around it.
String ByteArray::toString() const { return String(bytes_literal(bytes())); }

// None, Undefined, Boolean

std::optional<None> None::cast(const Any& value) {
  if (value.is_none()) return None();
  return std::nullopt;
}

Class_Generic None::getClass() {
  static const builtin_class cls(u"None", [](object_value_class& c) { populate_value_class(c, "The empty value."); });
  return cls.get();
}

Undefined::Undefined() : Any(undefined_object()) {}

std::optional<Undefined> Undefined::cast(const Any& value) {
  if (!value.as<object_value_undefined>()) return std::nullopt;
  return Undefined(value);
}

Class_Generic Undefined::getClass() {
  static const builtin_class cls(u"Undefined", [](object_value_class& c) {
    populate_value_class(c, "Marks the absence of a value where None is a value.");
  });
  return cls.get();
}

Boolean::Boolean(bool value) : Any(boolean_object(value)) {}

Boolean Boolean::trueValue() { return Boolean(true); }

Boolean Boolean::falseValue() { return Boolean(false); }

std::optional<Boolean> Boolean::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() != ObjectType::Boolean) return std::nullopt;
  return Boolean(value, 0);
}

Class_Generic Boolean::getClass() {
  static const builtin_class cls(u"Boolean", [](object_value_class& c) { populate_value_class(c, "True or false."); });
  return cls.get();
}

// This works because every Boolean shares one of two objects; an empty handle reads as false.
bool Boolean::value() const noexcept { return get() == boolean_object(true); }

}  // namespace vesk
