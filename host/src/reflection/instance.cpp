/*
 * Keeps the state of class instances: a fixed vector of field slots sized from the class's field
 * count, and insertion-ordered lists of per-instance properties and methods, all behind one lock.
 * Field reads and writes map an ident to a slot through the class implementation. A write checks
 * the field's declared type and may convert between Integer and Float. When the last strong
 * reference drops, a class with finalisers has them run once before destruction. Replaced or
 * removed values are kept in a local declared before the lock guard, so they are released only
 * after the lock is let go.
 */
#include "vesk/instance.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vesk/convert.hpp"
#include "vesk/error.hpp"
#include "vesk/reflection.hpp"
#include "vesk/type.hpp"
#include "vesk/values.hpp"

namespace vesk {

// A none class gets zero slots, so every field access on such an instance fails the size check
// instead of indexing.
object_value_instance::object_value_instance(const Class_Generic& cls)
    : class_(cls), fields_(cls.is_none() ? 0 : cls.field_count()) {}

object_value_instance::~object_value_instance() = default;

Any object_value_instance::create(const Class_Generic& cls) { return Any(new object_value_instance(cls)); }

void object_value_instance::on_release_last_strong() const noexcept {
  // finalised_ limits the finaliser path to one run; the next time the count reaches zero, control
  // falls through to the base handler.
  if (!finalised_ && !class_.is_none() && class_.impl().has_finalisers()) {
    finalised_ = true;
    // Finalisers see the object through a handle of their own; the count
    // is raised for them and the object is destroyed when it drops again.
    // Weak references are cut first: from here on the object is ending,
    // and the raised count must not let one give it out again.
    detach_weak_references();
    retain();
    {
      // Taking the extra reference before building the handle and releasing it after keeps the
      // count above zero while self is formed, so self ends up holding the only share.
      Any self(this);
      release();
      class_.impl().run_finalisers(self);
    }
    // Returning skips the base handler here. When self goes out of scope the count drops again,
    // this method runs a second time with finalised_ set, and the base handler then ends the
    // object.
    return;
  }
  object_value::on_release_last_strong();
}

int object_value_instance::visit_children(child_visitor visit, void* context) const noexcept {
  // try_to_lock means a visit never blocks. If another thread holds the lock, nothing is reported
  // and 0 is returned. Visitors run while the lock is held.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard) return 0;
  // Fields, then own properties, then own methods are visited; the first nonzero visitor result
  // stops the walk and is passed back.
  for (const Any& value : fields_) {
    if (const int result = visit(value.get(), context)) return result;
  }
  for (const auto& [ident, property] : own_properties_) {
    if (const int result = visit(property.get(), context)) return result;
  }
  for (const auto& [ident, function] : own_methods_) {
    if (const int result = visit(function.get(), context)) return result;
  }
  return 0;
}

bool object_value_instance::has_field(const field_ident_untyped& ident) const {
  return class_.impl().field_slot(ident).has_value();
}

Any object_value_instance::field(const field_ident_untyped& ident) const {
  const std::optional<std::size_t> slot = class_.impl().field_slot(ident);
  // The bounds check also covers the empty vector of an instance created with a none class.
  if (!slot || *slot >= fields_.size()) {
    return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), class_.qualname()));
  }
  std::lock_guard guard(lock_);
  return fields_[*slot];
}

Any object_value_instance::set_field(const field_ident_untyped& ident, const Any& value) const {
  const std::optional<field_entry> entry = class_.definedField(ident);
  if (!entry || entry->index >= fields_.size()) {
    return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), class_.qualname()));
  }
  Any stored = value;
  // Conversion is tried only when the declared type is a Type that rejects the value. For example,
  // Integer 3 stored into a Float field becomes 3.0, and Float 2.0 stored into an Integer field
  // becomes Integer 2 when whole_float_value yields a whole number.
  if (auto type = Type::cast(entry->type); type && !type->accepts(value)) {
    // An Integer widens to Float where a Float is expected, and a whole
    // Float stands for its Integer where an Integer is.
    std::optional<Any> converted;
    if (value.type() == ObjectType::Integer) {
      converted = Float(static_cast<double>(static_cast<const object_value_integer*>(value.get())->value()));
    } else if (value.type() == ObjectType::Float) {
      if (auto whole = whole_float_value(static_cast<const object_value_float*>(value.get())->value())) {
        converted = Integer(*whole);
      }
    }
    // The converted value must still be accepted, so an Integer given to a field of some unrelated
    // type still fails with the mismatch error.
    if (!converted || !type->accepts(*converted)) {
      return Error(String(u"Types mismatch: expected {}, got {}.").arg(type->toString(), qualname(value)));
    }
    stored = std::move(*converted);
  }
  Any previous;
  {
    std::lock_guard guard(lock_);
    // The old slot value is swapped out under the lock and kept in previous rather than dropped
    // inside the critical section.
    previous = std::exchange(fields_[entry->index], stored);
  }
  return {};  // `previous` is released outside the lock
}

Any object_value_instance::own_property(const property_ident_untyped& ident) const {
  std::lock_guard guard(lock_);
  // Linear scan over the pairs; an ident that is not present gives a none Any.
  for (const auto& [key, property] : own_properties_) {
    if (key == ident) return property;
  }
  return {};
}

void object_value_instance::set_own_property(const property_ident_untyped& ident, const Any& property) const {
  Any previous;
  std::lock_guard guard(lock_);
  // An existing ident is replaced in place, so each ident has at most one entry and keeps its
  // position; new idents are appended.
  for (auto& [key, existing] : own_properties_) {
    if (key == ident) {
      previous = std::exchange(existing, property);
      return;
    }
  }
  own_properties_.emplace_back(ident, property);
  // The release store publishes that the instance now has own members. set_own_method sets the
  // same flag.
  has_own_properties_.store(true, std::memory_order_release);
}

bool object_value_instance::remove_own_property(const property_ident_untyped& ident) const {
  Any previous;
  std::lock_guard guard(lock_);
  auto found = std::find_if(own_properties_.begin(), own_properties_.end(),
                            [&](const auto& entry) { return entry.first == ident; });
  if (found == own_properties_.end()) return false;
  // The property is moved out before the erase so that its release happens after the guard is
  // destroyed.
  previous = std::move(found->second);
  own_properties_.erase(found);
  return true;
}

std::vector<std::pair<property_ident_untyped, Any>> object_value_instance::own_properties() const {
  std::lock_guard guard(lock_);
  // The copy is taken under the lock, so callers iterate without holding it.
  return own_properties_;
}

Any object_value_instance::own_method(const method_ident_untyped& ident) const {
  std::lock_guard guard(lock_);
  for (const auto& [key, function] : own_methods_) {
    if (key == ident) return function;
  }
  return {};
}

void object_value_instance::set_own_method(const method_ident_untyped& ident, const Any& function) const {
  Any previous;
  std::lock_guard guard(lock_);
  for (auto& [key, existing] : own_methods_) {
    if (key == ident) {
      previous = std::exchange(existing, function);
      return;
    }
  }
  own_methods_.emplace_back(ident, function);
  has_own_properties_.store(true, std::memory_order_release);
}

bool object_value_instance::remove_own_method(const method_ident_untyped& ident) const {
  Any previous;
  std::lock_guard guard(lock_);
  auto found = std::find_if(own_methods_.begin(), own_methods_.end(),
                            [&](const auto& entry) { return entry.first == ident; });
  if (found == own_methods_.end()) return false;
  previous = std::move(found->second);
  own_methods_.erase(found);
  return true;
}

std::vector<std::pair<method_ident_untyped, Any>> object_value_instance::own_methods() const {
  std::lock_guard guard(lock_);
  return own_methods_;
}

}  // namespace vesk
