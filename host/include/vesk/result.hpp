// Result unions. A Union is an Any whose static type names the alternatives;
// Result<T> is the usual Union<T, Lazy<T>, Error> of fallible operations.
#pragma once

#include "vesk/error.hpp"
#include "vesk/lazy.hpp"

namespace vesk {

template <class T>
struct Lazy {};  // type marker for signatures: a lazy T

template <class... Ts>
class Union : public Any {
 public:
  Union() = default;
  Union(const Any& value) : Any(value) {}        // NOLINT(google-explicit-constructor)
  Union(Any&& value) : Any(std::move(value)) {}  // NOLINT(google-explicit-constructor)
};

template <class T>
using Result = Union<T, Lazy<T>, Error>;

// The host result cast: an Error passes, a lazy value stays lazy (and casts
// when evaluated), a T is the result, anything else is the cast error.
template <class T>
Any result_cast(const Any& value) {
  if (Error::cast(value)) return value;
  if (auto lazy = Lazy_Generic::cast(value)) {
    return Lazy_Generic::make([lazy = *lazy] { return result_cast<T>(lazy.evaluate()); },
                              Type::of(T::getClass()));
  }
  if (T::cast(value)) return value;
  return error_cast(value, T::getClass());
}

// As result_cast, forcing lazy values first; a T or an Error.
template <class T>
Any forced_cast(const Any& value) {
  Any forced = force(value);
  if (Error::cast(forced) || T::cast(forced)) return forced;
  return error_cast(forced, T::getClass());
}

}  // namespace vesk
