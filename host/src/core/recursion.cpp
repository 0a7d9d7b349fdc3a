/*
 * Finds how low the current thread's stack may grow before nesting must stop, and keeps that floor
 * in a per-thread variable that starts at 0. settle_stack_floor computes the floor from the
 * thread's stack bounds, stores it and returns it. is_recursion_error tells whether a captured
 * exception is a recursion_error.
 */
#include "vesk/recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vesk {

namespace detail {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): per thread, see the header
[[gnu::tls_model("initial-exec")]] __thread std::uintptr_t t_stack_floor = 0;
}  // namespace detail

namespace {

// Upper limit on the reserve kept above the stack's low end: 256 KiB.
constexpr std::size_t k_max_reserve = std::size_t{256} * 1024;

// Returns the stack's low address plus a reserve of a quarter of the stack, capped at
// k_max_reserve. For an 8 MiB stack that is low + 256 KiB; for a 512 KiB stack, low + 128 KiB. Any
// failure yields 1, a floor below every real stack address.
[[gnu::noinline]] std::uintptr_t find_stack_floor() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 1;
  void* low = nullptr;
  std::size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &size);
  // The attributes are released before the status is checked, so they are freed on the failure
  // path too.
  pthread_attr_destroy(&attributes);
  if (status != 0 || low == nullptr || size == 0) return 1;
  // Small stacks keep a quarter, so that some nesting remains possible.
  return reinterpret_cast<std::uintptr_t>(low) + std::min(k_max_reserve, size / 4);
}

}  // namespace

namespace detail {
std::uintptr_t settle_stack_floor() noexcept {
  t_stack_floor = find_stack_floor();
  return t_stack_floor;
}
}  // namespace detail

// Rethrows the stored exception to test its type: null gives false, a recursion_error gives true,
// and any other exception gives false.
bool is_recursion_error(const std::exception_ptr& exception) noexcept {
  if (!exception) return false;
  try {
    std::rethrow_exception(exception);
  } catch (const recursion_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vesk
