#include "entry/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include "entry/deferred_release.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {
namespace {

void rebind_to_main() noexcept;

// A host thread's first entry makes it a Python thread state; without help
// the state would be destroyed again when that entry ends and remade by the
// next one, which costs about as much as the work of a small entry. Holding
// one extra count on the state keeps it for the thread's life; the count is
// given back when the thread ends.
class thread_state_keeper {
 public:
  thread_state_keeper() = default;
  thread_state_keeper(const thread_state_keeper&) = delete;
  thread_state_keeper& operator=(const thread_state_keeper&) = delete;
  ~thread_state_keeper() {
    // While the process exits the state goes with the interpreter; asking
    // for the lock then would stop this thread.
    if (!kept_ || !Py_IsInitialized() || Py_IsFinalizing()) return;
    rebind_to_main();
    // Drop the kept count with the lock held; the last release destroys the
    // thread state and leaves the lock free.
    const PyGILState_STATE state = ensure_thread();
    PyGILState_Release(PyGILState_LOCKED);
    PyGILState_Release(state);
  }

  // Called with the lock held, right after this thread's first
  // PyGILState_Ensure.
  void keep(bool state_was_new) noexcept {
    checked_ = true;
    if (state_was_new) {
      PyGILState_Ensure();  // nested: only raises the count
      kept_ = true;
    }
  }
  bool checked() const noexcept { return checked_; }

 private:
  bool checked_ = false;
  bool kept_ = false;
};

thread_local thread_state_keeper t_keeper;

// The thread's state in the main interpreter, once known.
thread_local PyThreadState* t_main_state = nullptr;

// Python's automatic state follows the last state a thread ran in: after
// the thread was in another interpreter (entered holding no lock) it would
// take that interpreter's lock. Running in the thread's main state once
// makes it the automatic one again.
void rebind_to_main() noexcept {
  PyThreadState* automatic = PyGILState_GetThisThreadState();
  if (automatic && PyThreadState_GetInterpreter(automatic) == PyInterpreterState_Main()) return;
  // Without an automatic state (the other interpreter's was dropped) only a
  // known main state is taken back; none is made.
  PyThreadState* mine = automatic ? thread_main_state() : t_main_state;
  if (!mine) return;
  restore_thread(mine);
  PyEval_SaveThread();
}

}  // namespace

void stop_exiting_thread() noexcept {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    stop_exiting_thread();
  }
}

PyGILState_STATE ensure_thread() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    stop_exiting_thread();
  }
}

PyThreadState* thread_main_state() noexcept {
  if (!t_main_state) {
    PyThreadState* automatic = PyGILState_GetThisThreadState();
    t_main_state = automatic && PyThreadState_GetInterpreter(automatic) == PyInterpreterState_Main()
                       ? automatic
                       : PyThreadState_New(PyInterpreterState_Main());
  }
  return t_main_state;
}

void gil_guard::acquire() noexcept {
  acquired_ = true;
  if (state_detail::g_other_interpreters.load(std::memory_order_relaxed)) [[unlikely]]
    rebind_to_main();
  if (t_keeper.checked()) {
    state_ = ensure_thread();
  } else {
    const bool had_state = PyGILState_GetThisThreadState() != nullptr;
    state_ = ensure_thread();
    t_keeper.keep(!had_state);
  }
  if (!t_main_state && PyThreadState_GetInterpreter(PyThreadState_GetUnchecked()) == PyInterpreterState_Main())
    t_main_state = PyThreadState_GetUnchecked();
  // Until the lock is let go, this thread runs Python code that another
  // thread may interrupt.
  note_entry_began(PyThreadState_GetUnchecked());
  // References that threads without the lock let go of.
  release_queued_references();
}

void gil_guard::release() noexcept {
  note_entry_ended(thread_);
  PyGILState_Release(state_);
}

}  // namespace vesk::python
