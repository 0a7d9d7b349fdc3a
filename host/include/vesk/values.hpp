// Scalar value classes: None, Undefined, Boolean, Integer, Float, ByteArray.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/string.hpp"

namespace vesk {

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
