// Boxed native values (kind 11): a native value of type T held by the host.
// Each boxed type has one class, kept in a registry by native type name.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include "vesk/error.hpp"
#include "vesk/type.hpp"

namespace vesk {

class object_value_boxed_base : public object_value {
 public:
  ObjectType type() const noexcept override { return ObjectType::Boxed; }
  // Replaces the held value from another boxed value of the same type:
  // None, or the Error "Types mismatch.".
  virtual Any assign(const Any& value) const = 0;
  // -1, 0 or 1.
  virtual int compare(const object_value& other) const noexcept = 0;
  virtual Any clone() const = 0;
  virtual std::string type_name() const = 0;
  virtual bool truth() const noexcept = 0;
  virtual const void* raw() const noexcept = 0;
};

// Registry and generic class of boxed values.
class Boxed_Generic {
 public:
  using factory = std::function<Any()>;
  // The class for a native type name, made on first request with a factory
  // that creates a default boxed value.
  static Class_Generic getClassInstance(const std::string& type_name, factory make_default);
  // The generic base class of every boxed class.
  static Class_Generic getClass();
};

// 64-bit FNV-1a.
std::uint64_t fnv1a(const void* data, std::size_t size) noexcept;

// A boxed trivially copyable value; never owns what a pointer points to.
template <class T>
class object_value_boxed final : public object_value_boxed_base {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit object_value_boxed(T value = T{}) noexcept : value_(value) {}

  static Class_Generic boxed_class() {
    static const Class_Generic cls =
        Boxed_Generic::getClassInstance(typeid(T).name(), [] { return Any(new object_value_boxed<T>()); });
    return cls;
  }
  static Type boxed_type() { return Type::of(boxed_class()); }
  static std::optional<T> unbox(const Any& value) {
    if (auto boxed = value.as<object_value_boxed<T>>()) return boxed->value();
    return std::nullopt;
  }

  Class_Generic raw_class() const override { return boxed_class(); }
  T value() const noexcept {
    lock_.lock();
    T copy = value_;
    lock_.unlock();
    return copy;
  }
  Any assign(const Any& other) const override {
    auto boxed = other.as<object_value_boxed<T>>();
    if (!boxed) return Error(String(u"Types mismatch."));
    const T copy = boxed->value();
    lock_.lock();
    value_ = copy;
    lock_.unlock();
    return {};
  }
  int compare(const object_value& other) const noexcept override {
    if (auto boxed = dynamic_cast<const object_value_boxed<T>*>(&other)) {
      const T a = value();
      const T b = boxed->value();
      if constexpr (std::is_pointer_v<T>) {
        const auto x = reinterpret_cast<std::uintptr_t>(a);
        const auto y = reinterpret_cast<std::uintptr_t>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
      } else {
        const int c = std::memcmp(&a, &b, sizeof(T));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    }
    return this < &other ? -1 : 1;
  }
  Any clone() const override { return Any(new object_value_boxed<T>(value())); }
  std::string type_name() const override { return typeid(T).name(); }
  bool truth() const noexcept override {
    const T v = value();
    if constexpr (std::is_pointer_v<T>) return v != nullptr;
    const T zero{};
    return std::memcmp(&v, &zero, sizeof(T)) != 0;  // NOLINT(bugprone-sizeof-expression): the value's own bytes
  }
  const void* raw() const noexcept override {
    if constexpr (std::is_pointer_v<T>) return value();
    return &value_;
  }
  std::uint64_t hash_value() const noexcept override {
    const T v = value();
    return fnv1a(&v, sizeof(T));  // NOLINT(bugprone-sizeof-expression): the value's own bytes
  }
  bool equals(const object_value& other) const noexcept override {
    auto boxed = dynamic_cast<const object_value_boxed<T>*>(&other);
    return boxed && compare(other) == 0;
  }

 private:
  mutable spinlock lock_;
  mutable T value_;
};

}  // namespace vesk
