#include "tools/thread_interrupt.hpp"

#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {

// Identifiers are unsigned in Python; host integers carry the same bits.
std::int64_t python_thread_id() {
  python_ensure_initialized();
  gil_guard gil;  // makes the thread's state, which keeps its identifier
  return static_cast<std::int64_t>(PyThread_get_thread_ident());
}

bool python_interrupt(std::int64_t thread_id) {
  python_ensure_initialized();
  return interrupt_python_thread(static_cast<unsigned long>(thread_id));
}

}  // namespace vesk::python
