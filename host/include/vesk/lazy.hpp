// Lazy values (kind 13): a computation run once, on first evaluation.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "vesk/type.hpp"

namespace vesk {

class object_value_lazy final : public object_value {
 public:
  object_value_lazy(std::function<Any()> compute, Type type);
  ObjectType type() const noexcept override { return ObjectType::Lazy; }
  Class_Generic raw_class() const override;
  // Runs the computation once; every caller gets the same result.
  Any evaluate() const;
  Type value_type() const { return type_; }

 private:
  mutable std::once_flag once_;
  mutable std::function<Any()> compute_;
  mutable Any result_;
  Type type_;
};

class Lazy_Generic : public Any {
 public:
  static Lazy_Generic make(std::function<Any()> compute, Type type = Type::untyped());
  static std::optional<Lazy_Generic> cast(const Any& value);
  // The generic class Lazy<T>.
  static Class_Generic getClass();
  static Class_Generic genericInstance(const Type& value_type);
  Any evaluate() const;

 private:
  explicit Lazy_Generic(Any value) noexcept : Any(std::move(value)) {}
};

// Evaluates lazy values until the result is not lazy.
Any force(Any value);

}  // namespace vesk
