/*
 * Throws argument_error naming the expected type and the value's qualified name, or None for a
 * none value.
 */
#include "vesk/convert.hpp"

#include "vesk/reflection.hpp"

namespace vesk {

void throw_argument_mismatch(const Any& value, const Type& expected) {
  const String message =
      String(u"Types mismatch: expected {}, got {}.").arg(expected.toString(), value.is_none() ? String(u"None") : qualname(value));
  throw argument_error(message.toUTF8());
}

}  // namespace vesk
