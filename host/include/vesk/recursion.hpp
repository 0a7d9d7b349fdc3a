// Bounds for operations that follow nested values (comparison, rendering):
// values may nest deeper than the native stack allows, or hold themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace vesk {

// Thrown by an operation that would nest deeper than the thread's native
// stack allows. Invocations turn it into an Error that carries it.
class recursion_error : public std::runtime_error {
 public:
  explicit recursion_error(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {
// The lowest frame address at which this thread may still nest: its
// stack's low end plus a reserve. 0 until the thread first asks; 1 when its
// bounds are unknown (no frame lies below it). The runtime is loaded with
// the program, so the variable sits in the static TLS block: a plain load.
[[gnu::tls_model("initial-exec")]] extern __thread std::uintptr_t t_stack_floor;
// Finds and keeps this thread's floor.
std::uintptr_t settle_stack_floor() noexcept;
}  // namespace detail

// True when so little of this thread's native stack is left that a caller
// about to nest deeper must stop instead: what remains is kept for
// reporting the failure. False when the thread's stack bounds are unknown.
// Inline, as every boundary entry asks: one comparison after the thread's
// first call.
inline bool native_stack_exhausted() noexcept {
  std::uintptr_t floor = detail::t_stack_floor;
  if (floor == 0) [[unlikely]] floor = detail::settle_stack_floor();
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// True when the exception is (or derives from) recursion_error.
bool is_recursion_error(const std::exception_ptr& exception) noexcept;

}  // namespace vesk
