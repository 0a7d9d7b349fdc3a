#include "vesk/recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vesk {
namespace {

// The lowest frame address at which a thread may still nest: its stack's
// low end plus a reserve. 0 until the thread first asks; 1 when its bounds
// are unknown (no frame lies below it).
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uintptr_t t_stack_floor = 0;

constexpr std::size_t k_max_reserve = std::size_t{256} * 1024;

[[gnu::noinline]] std::uintptr_t find_stack_floor() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 1;
  void* low = nullptr;
  std::size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0 || low == nullptr || size == 0) return 1;
  // Small stacks keep a quarter, so that some nesting remains possible.
  return reinterpret_cast<std::uintptr_t>(low) + std::min(k_max_reserve, size / 4);
}

}  // namespace

bool native_stack_exhausted() noexcept {
  std::uintptr_t floor = t_stack_floor;
  if (floor == 0) [[unlikely]] {
    floor = find_stack_floor();
    t_stack_floor = floor;
  }
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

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
