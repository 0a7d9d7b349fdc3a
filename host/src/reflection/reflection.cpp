/*
 * Resolves the members of values at run time: methods, properties, fields and per-instance
 * members, in a fixed order between class tables, instance entries and protocol methods. Indirect
 * values (lazy values, weak references, externals) are first resolved through internal::unwrap. A
 * value can answer lookups, insertions and removals itself through the protocol methods named in
 * ids. Otherwise an instance's own entries come before its class's defined ones, and other values
 * use their raw class. The Any members for property, field and bound-method access are built on
 * these lookups.
 */
#include "vesk/reflection.hpp"

#include "vesk/builder.hpp"
#include "vesk/external.hpp"
#include "vesk/instance.hpp"

// Above this layer (see host/README.md): __ownMethods__ and __ownProperties__
// answer a HashMap.
#include "vesk/hashmap.hpp"

#include "reflection_support.hpp"

namespace vesk {

namespace ids {
// Identifiers of the protocol and operator methods, built once during static initialisation and
// looked up by name.
const method_ident_untyped method_("$__method__");
const method_ident_untyped property_("$__property__");
const method_ident_untyped own_method_("$__ownMethod__");
const method_ident_untyped own_methods_("$__ownMethods__");
const method_ident_untyped own_property_("$__ownProperty__");
const method_ident_untyped own_properties_("$__ownProperties__");
const method_ident_untyped insert_method_("$__insertMethod__");
const method_ident_untyped insert_property_("$__insertProperty__");
const method_ident_untyped remove_method_("$__removeMethod__");
const method_ident_untyped remove_property_("$__removeProperty__");
const method_ident_untyped compare_("$__compare__");
const method_ident_untyped display_("$__display__");
const method_ident_untyped is_same_("$__isSame__");
const method_ident_untyped init_("$__init__");
const method_ident_untyped add_("$__add__");
const method_ident_untyped mul_("$__mul__");
const method_ident_untyped iadd_("$__iadd__");
const method_ident_untyped imul_("$__imul__");
const method_ident_untyped sub_("$__sub__");
const method_ident_untyped isub_("$__isub__");
const method_ident_untyped div_("$__div__");
const method_ident_untyped idiv_("$__idiv__");
}  // namespace ids

using namespace reflection_support;

namespace {

void populate_any_class(object_value_class& cls) {
  class_builder_base().add_entry(entry_doc, "The root of every class.").add_entry(entry_module, "vesk").apply(cls);
}

// The three kinds whose value is reached through another value.
bool is_indirect(const Any& value) noexcept {
  const ObjectType kind = value.type();
  return kind == ObjectType::Lazy || kind == ObjectType::WeakReference || kind == ObjectType::External;
}

// The value with its indirections resolved. Most values have none and are
// used in place: a copy of a handle costs a locked instruction.
class resolved_value {
 public:
  // target_ points at the caller's handle unless resolution was needed, and then at resolved_
  // inside this object.
  explicit resolved_value(const Any& value) : target_(&value) {
    if (is_indirect(value)) {
      resolved_ = internal::unwrap(value);
      target_ = &resolved_;
    }
  }
  // Copying is deleted because a copy's target_ could still point into the original's resolved_.
  resolved_value(const resolved_value&) = delete;
  resolved_value& operator=(const resolved_value&) = delete;
  const Any& get() const noexcept { return *target_; }

 private:
  Any resolved_;
  const Any* target_;
};

}  // namespace

Class_Generic any_class() {
  static builtin_class cls(u"Any", populate_any_class);
  return cls.get();
}

// ---- member lookup -----------------------------------------------------------

std::optional<I_Invokable_Generic> raw_method_of(const Any& value, const method_ident_untyped& ident) {
  return raw_class_of(value).definedMethod(ident);
}

std::optional<Property> raw_property_of(const Any& value, const property_ident_untyped& ident) {
  return raw_class_of(value).definedProperty(ident);
}

std::optional<I_Invokable_Generic> method_of(const Any& value, const method_ident_untyped& ident) {
  const resolved_value resolved(value);
  const Any& target = resolved.get();
  if (const object_value_instance* instance = instance_of(target)) {
    const Class_Generic& cls = instance->instance_class();
    // Classes with trait_protocol_after_tables consult their table first. The $__method__ protocol
    // is asked next with the target and the name, then the instance's own methods, then its class.
    // A value that is not an instance uses its raw class.
    if (cls.hasTrait(trait_protocol_after_tables)) {
      if (auto method = cls.definedMethod(ident)) return method;
    }
  }
  if (auto protocol = protocol_member(target, ids::method_)) {
    // The protocol's answer is forced, and nullopt results when it is not invokable.
    return I_Invokable_Generic::cast(force(protocol->invokeWith({target, ident.name()})));
  }
  if (const object_value_instance* instance = instance_of(target)) {
    if (auto own = I_Invokable_Generic::cast(instance->own_method(ident))) return own;
    return instance->instance_class().definedMethod(ident);
  }
  return raw_class_of(target).definedMethod(ident);
}

std::optional<Property> property_of(const Any& value, const property_ident_untyped& ident) {
  const resolved_value resolved(value);
  const Any& target = resolved.get();
  if (auto protocol = protocol_member(target, ids::property_)) {
    const Class_Generic& cls = instance_of(target)->instance_class();
    // For properties the class table is put first only when a $__property__ protocol exists.
    if (cls.hasTrait(trait_protocol_after_tables)) {
      if (auto property = cls.definedProperty(ident)) return property;
    }
    return Property::cast(force(protocol->invokeWith({target, ident.name()})));
  }
  if (const object_value_instance* instance = instance_of(target)) {
    if (auto own = Property::cast(instance->own_property(ident))) return own;
    return instance->instance_class().definedProperty(ident);
  }
  return raw_class_of(target).definedProperty(ident);
}

std::vector<std::pair<String, I_Invokable_Generic>> own_methods_of(const Any& value) {
  std::vector<std::pair<String, I_Invokable_Generic>> result;
  if (auto protocol = protocol_member(value, ids::own_methods_)) {
    // An answer that is not a map gives an empty result. Entries whose key is not a String, or
    // whose value is not invokable, are dropped.
    if (auto map = HashMap_Generic::cast(force(protocol->invokeWith({value})))) {
      for (const auto& [key, function] : map->pairs()) {
        auto name = String::cast(key);
        auto invokable = I_Invokable_Generic::cast(function);
        if (name && invokable) result.emplace_back(*name, *invokable);
      }
    }
    // Once a protocol answers, the instance's own list is not consulted.
    return result;
  }
  if (const object_value_instance* instance = instance_of(value)) {
    for (const auto& [ident, function] : instance->own_methods()) {
      if (auto invokable = I_Invokable_Generic::cast(function)) result.emplace_back(ident.name(), *invokable);
    }
  }
  return result;
}

std::vector<std::pair<String, Property>> own_properties_of(const Any& value) {
  std::vector<std::pair<String, Property>> result;
  if (auto protocol = protocol_member(value, ids::own_properties_)) {
    if (auto map = HashMap_Generic::cast(force(protocol->invokeWith({value})))) {
      for (const auto& [key, property] : map->pairs()) {
        auto name = String::cast(key);
        auto typed = Property::cast(property);
        if (name && typed) result.emplace_back(*name, *typed);
      }
    }
    return result;
  }
  if (const object_value_instance* instance = instance_of(value)) {
    for (const auto& [ident, property] : instance->own_properties()) {
      if (auto typed = Property::cast(property)) result.emplace_back(ident.name(), *typed);
    }
  }
  return result;
}

Any insert_property_value(const Any& value, const property_ident_untyped& ident, const Any& property_value) {
  // The value is wrapped in a constant property. The protocol receives the name as a UTF-8
  // ByteArray.
  const Property property = Property::constant(property_value);
  if (auto protocol = protocol_member(value, ids::insert_property_)) {
    return protocol->invokeWith({value, ByteArray(std::string(ident.utf8())), property});
  }
  if (const object_value_instance* instance = instance_of(value)) {
    instance->set_own_property(ident, property);
    return {};
  }
  return Error(String(u"Unable to insert the property '{}' into: {}.").arg(ident.name(), display(value)));
}

bool remove_property(const Any& value, const property_ident_untyped& ident) {
  if (auto protocol = protocol_member(value, ids::remove_property_)) {
    auto removed = Boolean::cast(force(protocol->invokeWith({value, ByteArray(std::string(ident.utf8()))})));
    // Removal counts only when the protocol answers Boolean true.
    return removed && removed->value();
  }
  if (const object_value_instance* instance = instance_of(value)) return instance->remove_own_property(ident);
  // Values that are neither protocol handlers nor instances have nothing to remove.
  return false;
}

Any insert_method(const Any& value, const method_ident_untyped& ident, const I_Invokable_Generic& function) {
  if (auto protocol = protocol_member(value, ids::insert_method_)) {
    return protocol->invokeWith({value, ByteArray(std::string(ident.utf8())), function});
  }
  if (const object_value_instance* instance = instance_of(value)) {
    instance->set_own_method(ident, function);
    return {};
  }
  return Error(String(u"Unable to insert the method '{}' into: {}.").arg(ident.name(), display(value)));
}

std::vector<field_ident_untyped> fields_idents(const Any& value) { return class_of(value).fields_idents(); }

// ---- Any members ---------------------------------------------------------------

Any Any::propertyValue(const property_ident_untyped& ident) const {
  auto property = property_of(*this, ident);
  if (!property) return Error(String(u"Property '{}' not found in: {}.").arg(ident.name(), display(*this)));
  // The getter receives the original handle, not the resolved one.
  return property->get(*this);
}

Any Any::fieldValue(const field_ident_untyped& ident) const {
  const resolved_value target(*this);
  // The field is read on the resolved target, while the error message shows the original value.
  if (const object_value_instance* instance = instance_of(target.get())) return instance->field(ident);
  return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), display(*this)));
}

Any Any::setFieldValue(const field_ident_untyped& ident, const Any& value) const {
  const resolved_value target(*this);
  if (const object_value_instance* instance = instance_of(target.get())) return instance->set_field(ident, value);
  return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), display(*this)));
}

Any Any::boundMethod(const method_ident_untyped& ident) const {
  auto method = method_of(*this, ident);
  if (!method) return {};
  // Independent methods are returned unbound; the others get this value bound as their first
  // argument.
  if (method->isIndependent()) return *method;
  return method->bindArgsImpl({*this});
}

// ---- internal ---------------------------------------------------------------------------

namespace internal {

Any unwrap(const Any& value) {
  Any current = value;
  // At most 64 layers are followed, each case removing one. After the last hop the value reached
  // is returned even if it is still indirect.
  for (int hops = 0; hops < 64; ++hops) {
    switch (current.type()) {
      case ObjectType::Lazy:
        current = Lazy_Generic::cast(current)->evaluate();
        break;
      case ObjectType::WeakReference:
        current = WeakReference::cast(current)->target();
        break;
      case ObjectType::External:
        current = External::cast(current)->load();
        break;
      default:
        return current;
    }
  }
  return current;
}

std::optional<Any> cast_object(const Any& value, const Class_Generic& cls) {
  // Ancestry is checked on the unwrapped value, but the original handle is the one returned.
  if (cls.isAncestor(raw_class_of(unwrap(value)))) return value;
  return std::nullopt;
}

}  // namespace internal

}  // namespace vesk
