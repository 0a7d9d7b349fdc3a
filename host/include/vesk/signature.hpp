// Parameters and signatures of invokables.
#pragma once

#include <optional>
#include <vector>

#include "vesk/type.hpp"

namespace vesk {

class Parameter : public Any {
 public:
  Parameter(String name, Type type = Type::untyped());
  static std::optional<Parameter> cast(const Any& value);
  static Class_Generic getClass();
  String name() const;
  Type type() const;

 private:
  explicit Parameter(Any value) noexcept : Any(std::move(value)) {}
};

// Options of Signature::toString.
inline constexpr unsigned signature_names = 0x1;
inline constexpr unsigned signature_types = 0x2;
inline constexpr unsigned signature_defaults = 0x4;
inline constexpr unsigned signature_parentheses = 0x10;  // "(a, b) -> R"

class Signature : public Any {
 public:
  Signature(Type result_type, std::vector<Parameter> parameters, std::vector<Any> defaults = {});
  static std::optional<Signature> cast(const Any& value);
  static Class_Generic getClass();

  Type resultType() const;
  const std::vector<Parameter>& parameters() const;
  // Default values of the trailing parameters, in parameter order.
  const std::vector<Any>& defaults() const;
  std::size_t parameterCount() const { return parameters().size(); }
  // Index of the parameter of that name.
  std::optional<std::size_t> indexOf(std::u16string_view name) const;
  // The signature without its first `count` parameters (after binding).
  Signature dropFront(std::size_t count) const;

  // Option 17 (names with parentheses and result): "(a, b) -> Integer";
  // names only: "a, b"; with types: "a: Integer"; defaults: "b = 2".
  String toString(unsigned options = signature_names | signature_parentheses) const;

 private:
  explicit Signature(Any value) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
