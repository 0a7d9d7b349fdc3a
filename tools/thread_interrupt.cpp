#include "tools/thread_interrupt.hpp"

#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {

// Identifiers are unsigned in Python; host integers carry the same bits.
std::int64_t python_thread_id() {
  python_ensure_initialized();
  // Makes the thread's state, which keeps its identifier; a stopped
  // interpreter takes no new thread.
  if (Py_IsInitialized() && !Py_IsFinalizing()) {
    const gil_guard gil;
  }
  return static_cast<std::int64_t>(PyThread_get_thread_ident());
}

bool python_interrupt(std::int64_t thread_id) {
  python_ensure_initialized();
  // A stopping or stopped interpreter runs no code worth a Stop, and its
  // lock, once taken for it, is never given to another thread again.
  if (!Py_IsInitialized() || Py_IsFinalizing()) return false;
  return interrupt_python_thread(static_cast<unsigned long>(thread_id));
}

}  // namespace vesk::python
