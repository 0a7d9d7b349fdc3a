// When threads began, to tell a thread that may have been started by some
// work in progress (and be joined by it) from one that was there before:
// the first must not wait for that work.
#pragma once

#include <cstdint>

namespace vesk::python {

// Now, in the units and from the origin the kernel counts thread starts in.
std::uint64_t thread_clock_now() noexcept;

// Whether the calling thread began at or after `moment` (a value of
// thread_clock_now()). A thread begun in the same clock tick counts as
// begun after; so does one whose start cannot be read.
bool this_thread_began_since(std::uint64_t moment) noexcept;

}  // namespace vesk::python
