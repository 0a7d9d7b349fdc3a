// Scalar value classes: None, Undefined, Boolean, Integer, Float, ByteArray.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/block_cache.hpp"
#include "vesk/string.hpp"

namespace vesk {

// Hashes shared by the numeric kinds so that equal numbers hash alike: an
// integral double in the int64 range hashes as the Integer of that value.
std::uint64_t integer_hash(std::int64_t value) noexcept;
std::uint64_t float_hash(double value) noexcept;
// Exact ordering of an integer against a double (neither side is rounded);
// unordered against NaN.
std::partial_ordering compare_integer_float(std::int64_t integer, double number) noexcept;

namespace detail {
// Room for one value object that lives for the whole process: made in place
// (at construction with std::in_place, or by emplace()), holding a share it
// never gives back, and never destroyed, so handles released during static
// destruction still find it intact.
template <class T>
class immortal {
 public:
  immortal() noexcept = default;  // empty until emplace()
  template <class... Args>
  explicit immortal(std::in_place_t /*tag*/, Args&&... args) {
    emplace(std::forward<Args>(args)...);
  }
  immortal(const immortal&) = delete;
  immortal(immortal&&) = delete;
  immortal& operator=(const immortal&) = delete;
  immortal& operator=(immortal&&) = delete;
  ~immortal() = default;

  template <class... Args>
  const T* emplace(Args&&... args) {
    object_ = ::new (static_cast<void*>(storage_.data())) T(std::forward<Args>(args)...);  // NOLINT(cppcoreguidelines-owning-memory)
    object_->retain();
    return object_;
  }
  const T* get() const noexcept { return object_; }

 private:
  alignas(T) std::array<std::byte, sizeof(T)> storage_{};
  const T* object_ = nullptr;
};
}  // namespace detail

class object_value_integer final : public object_value {
 public:
  VESK_CACHED_ALLOCATION(object_value_integer)
  explicit object_value_integer(std::int64_t value) noexcept : value_(value) {}
  ObjectType type() const noexcept override { return ObjectType::Integer; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override { return integer_hash(value_); }
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Against Integer, Float and Decimal.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override;
  std::int64_t value() const noexcept { return value_; }

 private:
  std::int64_t value_;
};

class object_value_float final : public object_value {
 public:
  VESK_CACHED_ALLOCATION(object_value_float)
  explicit object_value_float(double value) noexcept : value_(value) {}
  ObjectType type() const noexcept override { return ObjectType::Float; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override { return float_hash(value_); }
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Against Integer, Float and Decimal.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override;
  double value() const noexcept { return value_; }

 private:
  double value_;
};

class object_value_bytearray final : public object_value {
 public:
  explicit object_value_bytearray(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
  ObjectType type() const noexcept override { return ObjectType::ByteArray; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Byte by byte, unsigned.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override;  // b'...'
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// The empty value. Handles of None are empty Anys.
class None : public Any {
 public:
  None() = default;
  static std::optional<None> cast(const Any& value);
  static Class_Generic getClass();
};

// "No value here", distinct from None (kind 15).
class Undefined : public Any {
 public:
  Undefined();  // the single Undefined value
  static std::optional<Undefined> cast(const Any& value);
  static Class_Generic getClass();

 private:
  explicit Undefined(Any value) noexcept : Any(std::move(value)) {}
};

// Exactly two Boolean objects exist; truth is identity with the true one.
class Boolean : public Any {
 public:
  Boolean(bool value);  // NOLINT(google-explicit-constructor)
  static Boolean trueValue();
  static Boolean falseValue();
  static std::optional<Boolean> cast(const Any& value);
  static Class_Generic getClass();
  bool value() const noexcept;
  explicit operator bool() const noexcept { return value(); }

 private:
  explicit Boolean(Any value, int) noexcept : Any(std::move(value)) {}
};

class Integer : public Any {
 public:
  Integer(std::int64_t value);  // NOLINT(google-explicit-constructor)
  static std::optional<Integer> cast(const Any& value);
  static Class_Generic getClass();
  std::int64_t value() const noexcept;
  String toString() const;

 private:
  explicit Integer(Any value, int) noexcept : Any(std::move(value)) {}
};

class Float : public Any {
 public:
  Float(double value);  // NOLINT(google-explicit-constructor)
  static std::optional<Float> cast(const Any& value);
  static Class_Generic getClass();
  double value() const noexcept;
  // The shortest text that reads back as the same number ("2.5", "1e+100",
  // "nan", "inf").
  String toString() const;

 private:
  explicit Float(Any value, int) noexcept : Any(std::move(value)) {}
};

// Immutable bytes.
class ByteArray : public Any {
 public:
  ByteArray();
  explicit ByteArray(std::string bytes);
  ByteArray(const void* data, std::size_t size);
  static ByteArray fromString(const String& text);  // its UTF-8 bytes
  static std::optional<ByteArray> cast(const Any& value);
  static Class_Generic getClass();

  const std::string& bytes() const noexcept;
  const char* data() const noexcept { return bytes().data(); }
  std::size_t size() const noexcept { return bytes().size(); }
  bool isEmpty() const noexcept { return bytes().empty(); }
  // The bytes as a literal body: printable ASCII as is, backslash and quote
  // escaped, \t \n \r, and \xNN for everything else.
  String toString() const;

 private:
  explicit ByteArray(Any value, int) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
