// Instances of classes: field slots laid out by the class, plus members
// attached to the one object at run time.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "vesk/class.hpp"

namespace vesk {

class object_value_instance : public object_value {
 public:
  explicit object_value_instance(const Class_Generic& cls);
  ~object_value_instance() override;

  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const final { return class_; }
  // The same class, without a share of it: for lookups on hot paths.
  const Class_Generic& instance_class() const noexcept { return class_; }
  const object_value_instance* as_instance() const noexcept override { return this; }

  // Field values by identifier; an Error when the class has no such field.
  Any field(const field_ident_untyped& ident) const;
  Any set_field(const field_ident_untyped& ident, const Any& value) const;
  bool has_field(const field_ident_untyped& ident) const;
  // Runs `read` on the value in a field slot (the class's field_slot) under
  // the instance's lock, so the value may be read without a share of it;
  // false when the instance has no such slot. `read` must not take locks.
  template <class Read>
  bool read_field_slot(std::size_t slot, Read&& read) const {
    std::lock_guard guard(lock_);
    if (slot >= fields_.size()) return false;
    std::forward<Read>(read)(fields_[slot]);
    return true;
  }

  // Members attached to this object only (insert_property_value).
  Any own_property(const property_ident_untyped& ident) const;  // a Property or None
  // False while no member (property or method) was ever attached: readers
  // skip the own member lookups. Set before the first one becomes visible.
  bool may_have_own_properties() const noexcept { return has_own_properties_.load(std::memory_order_acquire); }
  void set_own_property(const property_ident_untyped& ident, const Any& property) const;
  bool remove_own_property(const property_ident_untyped& ident) const;
  std::vector<std::pair<property_ident_untyped, Any>> own_properties() const;
  Any own_method(const method_ident_untyped& ident) const;  // an invokable or None
  void set_own_method(const method_ident_untyped& ident, const Any& function) const;
  bool remove_own_method(const method_ident_untyped& ident) const;
  std::vector<std::pair<method_ident_untyped, Any>> own_methods() const;

  // Makes a plain instance; the default allocator.
  static Any create(const Class_Generic& cls);

  // The field values and the members attached to the object.
  int visit_children(child_visitor visit, void* context) const noexcept override;

 protected:
  void on_release_last_strong() const noexcept override;

 private:
  Class_Generic class_;
  mutable spinlock lock_;
  mutable std::vector<Any> fields_;
  mutable std::vector<std::pair<property_ident_untyped, Any>> own_properties_;
  mutable std::atomic<bool> has_own_properties_{false};
  mutable std::vector<std::pair<method_ident_untyped, Any>> own_methods_;
  mutable bool finalised_ = false;
};

// Named as the host interface names it.
inline Any object_value_instance_create(const Class_Generic& cls) { return cls.allocateInstance(); }

}  // namespace vesk
