// Python objects looked up once per process on first use and kept. A failed
// lookup is remembered as null and not tried again, unless an interrupt
// ended it.
//
// Not a function-local static: an import may release the interpreter lock,
// and a thread waiting on a static's guard while holding the lock would
// deadlock with the importing thread. Two threads may race the lookup; both
// get the same object and the loser's reference is dropped.
#pragma once

#include <Python.h>

#include <atomic>

#include "entry/python_activity.hpp"

namespace vesk::python {

class python_lookup {
 public:
  using loader = PyObject* (*)();  // a new reference, or null

  explicit constexpr python_lookup(loader load) noexcept : load_(load) {}

  // Needs the interpreter lock. Returns a borrowed reference or null.
  PyObject* get() noexcept {
    if (state_.load(std::memory_order_acquire) == done) return value_.load(std::memory_order_acquire);
    PyObject* fresh = load_();
    if (!fresh) {
      // An interrupt met while loading says nothing of the lookup, which
      // is tried again next time.
      const bool interrupted = PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception);
      clear_python_error();
      if (interrupted) return nullptr;
    }
    int unset = pending;
    if (state_.compare_exchange_strong(unset, claiming, std::memory_order_acq_rel)) {
      value_.store(fresh, std::memory_order_release);
      state_.store(done, std::memory_order_release);
      return fresh;
    }
    // Another thread claimed it first; wait for its value (it holds no lock
    // we need: it finishes with the two stores above).
    while (state_.load(std::memory_order_acquire) != done) {
    }
    Py_XDECREF(fresh);
    return value_.load(std::memory_order_acquire);
  }

 private:
  static constexpr int pending = 0;
  static constexpr int claiming = 1;
  static constexpr int done = 2;
  loader load_;
  std::atomic<int> state_{pending};
  std::atomic<PyObject*> value_{nullptr};
};

// Lookups shared by the conversions.
PyObject* decimal_type() noexcept;     // decimal.Decimal
PyObject* date_type() noexcept;        // datetime.date
PyObject* time_type() noexcept;        // datetime.time
PyObject* datetime_type() noexcept;    // datetime.datetime
PyObject* format_exception() noexcept; // traceback.format_exception

}  // namespace vesk::python
