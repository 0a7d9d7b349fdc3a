#include "entry/thread_start.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::python {
namespace {

// Clock ticks per second of the kernel's process statistics.
std::uint64_t ticks_per_second() noexcept {
  static const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

}  // namespace

std::uint64_t thread_clock_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t ticks = ticks_per_second();
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000ULL;
}

bool this_thread_began_since(std::uint64_t moment) noexcept {
  try {
    // Field 22 of stat is the start time, in ticks since boot; the command
    // name (field 2) is in parentheses and may hold spaces.
    std::ifstream file("/proc/thread-self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return true;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    // Fields 3 to 21, then the start time.
    for (int i = 3; i <= 21 && fields >> field; ++i) {
    }
    std::uint64_t started = 0;
    if (!(fields >> started)) return true;
    return started >= moment;
  } catch (...) {
    return true;
  }
}

}  // namespace vesk::python
