// Python objects looked up once per interpreter on first use and kept. A
// failed lookup is remembered as null and not tried again, unless an
// interrupt ended it or the lookup is made with `retry_failure` (one whose
// failure may be passing: an import deep in a recursion, say).
//
// Not a function-local static: an import may release the interpreter lock,
// and a thread waiting on a static's guard while holding the lock would
// deadlock with the importing thread. Two threads may race the lookup; both
// get the same object and the loser's reference is dropped.
#pragma once

#include <Python.h>

#include <atomic>
#include <string_view>

#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {

class python_lookup {
 public:
  using loader = PyObject* (*)();  // a new reference, or null

  explicit python_lookup(loader load, bool retry_failure = false) noexcept
      : load_(load), retry_failure_(retry_failure) {}

  // Needs the interpreter lock. Returns a borrowed reference or null.
  PyObject* get() noexcept {
    if (current_interpreter_state()) [[unlikely]]
      return other_get();
    if (state_.load(std::memory_order_acquire) == done) return value_.load(std::memory_order_acquire);
    PyObject* fresh = load_();
    if (!fresh && (cleared_for_interrupt() || retry_failure_)) return nullptr;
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
  // Clears the failure of a load; true when an interrupt ended it, which
  // says nothing of the lookup: it is tried again next time.
  static bool cleared_for_interrupt() noexcept {
    const bool interrupted = PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception);
    clear_python_error();
    return interrupted;
  }

  // Another interpreter's value: looked up and kept the same way, under
  // that interpreter's lock.
  struct other {
    bool tried = false;
    PyObject* value = nullptr;
    other() = default;
    other(const other&) = delete;
    other& operator=(const other&) = delete;
    ~other() { Py_XDECREF(value); }
  };
  PyObject* other_get() noexcept {
    other& mine = others_.get();
    if (mine.tried) return mine.value;
    PyObject* fresh = load_();
    if (!fresh && (cleared_for_interrupt() || retry_failure_)) return nullptr;
    if (mine.tried) {
      Py_XDECREF(fresh);
      return mine.value;
    }
    mine.tried = true;
    mine.value = fresh;
    return fresh;
  }

  static constexpr int pending = 0;
  static constexpr int claiming = 1;
  static constexpr int done = 2;
  loader load_;
  bool retry_failure_;
  std::atomic<int> state_{pending};
  std::atomic<PyObject*> value_{nullptr};
  interpreter_local<other> others_;
};

// Lookups shared by the conversions. The four types are looked up (and
// their modules imported) on first need, which may come at any moment, and
// tried again after a failure: test type_named first where a miss is
// common.
PyObject* decimal_type() noexcept;     // decimal.Decimal
PyObject* date_type() noexcept;        // datetime.date
PyObject* time_type() noexcept;        // datetime.time
PyObject* datetime_type() noexcept;    // datetime.datetime
PyObject* format_exception() noexcept; // traceback.format_exception

// Whether the type's own name (tp_name after its last dot) is `name`. The
// types above can only be types so named: testing that first keeps a type
// test from importing their modules, which start-up cannot afford.
bool type_named(const PyTypeObject* type, std::string_view name) noexcept;

}  // namespace vesk::python
