// Bounds for operations that follow nested values (comparison, rendering):
// values may nest deeper than the native stack allows, or hold themselves.
#pragma once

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

// True when so little of this thread's native stack is left that a caller
// about to nest deeper must stop instead: what remains is kept for
// reporting the failure. False when the thread's stack bounds are unknown.
// One comparison after the thread's first call.
bool native_stack_exhausted() noexcept;

// True when the exception is (or derives from) recursion_error.
bool is_recursion_error(const std::exception_ptr& exception) noexcept;

}  // namespace vesk
