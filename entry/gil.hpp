// The scope guard for the interpreter lock. Every entry from host code into
// Python holds one; entries nest.
#pragma once

#include <Python.h>

namespace vesk::python {

class gil_guard {
 public:
  gil_guard() noexcept {
    if (t_depth++ == 0) acquire();
  }
  ~gil_guard() {
    if (--t_depth == 0) PyGILState_Release(state_);
  }
  gil_guard(const gil_guard&) = delete;
  gil_guard& operator=(const gil_guard&) = delete;

 private:
  friend class gil_release;
  void acquire() noexcept;

  // initial-exec and constant-initialised: a plain load on every entry,
  // with neither a call nor a check for set-up.
  [[gnu::tls_model("initial-exec")]] static constinit thread_local int t_depth;
  PyGILState_STATE state_ = PyGILState_LOCKED;
};

// Releases the interpreter lock for a blocking host operation and takes it
// back at the end of the scope; the calling thread must hold the lock.
class gil_release {
 public:
  gil_release() noexcept : depth_(gil_guard::t_depth), saved_(PyEval_SaveThread()) { gil_guard::t_depth = 0; }
  ~gil_release() {
    PyEval_RestoreThread(saved_);
    gil_guard::t_depth = depth_;
  }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  int depth_;
  PyThreadState* saved_;
};

}  // namespace vesk::python
