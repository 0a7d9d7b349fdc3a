// External values (kind 12) and weak references (kind 14).
#pragma once

#include <functional>
#include <optional>

#include "vesk/class.hpp"

namespace vesk {

// A value owned elsewhere that the host loads on demand.
class object_value_external : public object_value {
 public:
  // Stores the loader unchanged; it is not called at construction.
  explicit object_value_external(std::function<Any()> loader) : loader_(std::move(loader)) {}
  ObjectType type() const noexcept override { return ObjectType::External; }
  Class_Generic raw_class() const override;
  // Calls the loader on each request and keeps no result, so every load runs it again; an empty
  // loader gives a default Any. Subclasses may override this.
  virtual Any load() const { return loader_ ? loader_() : Any(); }

 private:
  std::function<Any()> loader_;
};

class External : public Any {
 public:
  explicit External(std::function<Any()> loader);
  static std::optional<External> cast(const Any& value);
  static Class_Generic getClass();
  Any load() const;

 private:
  // Wraps a value that already holds an external object; the unused int keeps it apart from the
  // public constructor.
  explicit External(Any value, int) noexcept : Any(std::move(value)) {}
};

class object_value_weak final : public object_value {
 public:
  explicit object_value_weak(const Any& target);
  ~object_value_weak() override;
  ObjectType type() const noexcept override { return ObjectType::WeakReference; }
  Class_Generic raw_class() const override;
  Any target() const noexcept;

 private:
  // Reached through target(); declared as a raw pointer and handled by the destructor declared
  // above.
  weak_anchor* anchor_;
};

class WeakReference : public Any {
 public:
  explicit WeakReference(const Any& target);
  static std::optional<WeakReference> cast(const Any& value);
  static Class_Generic getClass();
  // The target, or None once it is gone.
  Any target() const;

 private:
  // Wraps an existing weak-reference value; used apart from the public constructor by its int
  // argument.
  explicit WeakReference(Any value, int) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
