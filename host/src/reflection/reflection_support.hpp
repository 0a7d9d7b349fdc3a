// What the reflection sources share: the dynamic-member protocol of
// instances. Inline: comparisons and display ask it for every value.
#pragma once

#include <optional>

#include "vesk/instance.hpp"
#include "vesk/reflection.hpp"

namespace vesk::reflection_support {

// The value as an instance (not a class), or null.
inline const object_value_instance* instance_of(const Any& value) {
  if (value.type() != ObjectType::Object) return nullptr;
  return value.get()->as_instance();
}

// An instance (not a class) whose class defines the protocol member.
inline std::optional<I_Invokable_Generic> protocol_member(const Any& value, const method_ident_untyped& member) {
  const object_value_instance* instance = instance_of(value);
  if (!instance) return std::nullopt;
  return instance->instance_class().definedMethod(member);
}

}  // namespace vesk::reflection_support
