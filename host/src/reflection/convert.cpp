/*
 * Throws an argument_error naming the expected type and the value's qualified name, and turns a
 * double into an int64 only when the conversion is exact.
 */
#include "vesk/convert.hpp"

#include <cmath>

#include "vesk/reflection.hpp"

namespace vesk {

void throw_argument_mismatch(const Any& value, const Type& expected) {
  const String message =
      String(u"Types mismatch: expected {}, got {}.").arg(expected.toString(), value.is_none() ? String(u"None") : qualname(value));
  throw argument_error(message.toUTF8());
}

std::optional<std::int64_t> whole_float_value(double value) noexcept {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (!(value >= -limit && value < limit) || std::trunc(value) != value) return std::nullopt;
  // Negative zero is refused although it is whole, so -0.0 gives nullopt while 0.0 gives 0; 2^63
  // itself fails the range test above.
  if (value == 0.0 && std::signbit(value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace vesk
