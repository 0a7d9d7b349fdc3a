// What the reflection sources share: the dynamic-member protocol of
// instances. Defined in reflection.cpp.
#pragma once

#include <optional>

#include "vesk/instance.hpp"
#include "vesk/reflection.hpp"

namespace vesk::reflection_support {

// The value as an instance (not a class), or null.
const object_value_instance* instance_of(const Any& value);
// An instance (not a class) whose class defines the protocol member.
std::optional<I_Invokable_Generic> protocol_member(const Any& value, const method_ident_untyped& member);

}  // namespace vesk::reflection_support
