// The scope guard for the interpreter lock. Every entry from host code into
// Python holds one; entries nest.
#pragma once

#include <Python.h>

namespace vesk::python {

// True on a thread that lost its state while the process ends: CPython
// makes a thread that asks for a lock after finalization began exit at
// once, unwinding the frames above it. Such a thread must touch nothing of
// Python on its way; stop_exiting_thread() parks it instead, as later
// CPython versions do themselves.
inline bool thread_lost_to_exit() noexcept { return !PyThreadState_GetUnchecked() && Py_IsFinalizing(); }
[[noreturn]] void stop_exiting_thread() noexcept;

// PyEval_RestoreThread and PyGILState_Ensure for threads that may ask while
// the process exits: one that CPython ends then is parked rather than
// unwound through the noexcept frames of its callers, which would abort.
void restore_thread(PyThreadState* state) noexcept;
PyGILState_STATE ensure_thread() noexcept;

class gil_guard {
 public:
  gil_guard() noexcept {
    // A thread's state is current exactly while the thread holds the lock.
    // Asked every time, not only for the outermost guard: code inside one
    // may have let the lock go by another route (a foreign call that
    // releases it and calls back in).
    thread_ = PyThreadState_GetUnchecked();
    if (thread_ == nullptr) {
      acquire();
      thread_ = PyThreadState_GetUnchecked();
    }
  }
  ~gil_guard() {
    if (!acquired_) return;
    if (thread_lost_to_exit()) [[unlikely]]
      stop_exiting_thread();
    release();
  }
  gil_guard(const gil_guard&) = delete;
  gil_guard& operator=(const gil_guard&) = delete;

  // The calling thread's state, current while the guard lives: code inside
  // reads the interpreter's per-thread data through it without asking for
  // it again.
  PyThreadState* thread() const noexcept { return thread_; }

 private:
  void acquire() noexcept;
  void release() noexcept;

  PyThreadState* thread_;
  bool acquired_ = false;
  PyGILState_STATE state_ = PyGILState_LOCKED;
};

// The calling thread's state in the main interpreter, made when it has
// none (null when out of memory). For entries into the main interpreter
// from another one.
PyThreadState* thread_main_state() noexcept;

// Releases the interpreter lock for a blocking host operation and takes it
// back at the end of the scope; the calling thread must hold the lock.
class gil_release {
 public:
  gil_release() noexcept : saved_(PyEval_SaveThread()) {}
  ~gil_release() { restore_thread(saved_); }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace vesk::python
