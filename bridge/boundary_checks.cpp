/*
 * Implements the error-state checks and the exception observer in builds with
 * VESK_CHECK_BOUNDARIES; in other builds the file compiles to nothing. A failure that comes back
 * with no exception pending is allowed only when may_end is set. A value that comes back with an
 * exception pending is never allowed. A breach prints the boundary's name and aborts.
 */
#include "bridge/boundary_checks.hpp"

#ifdef VESK_CHECK_BOUNDARIES

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vesk::python {
namespace {

std::atomic<exception_observer> g_observer{nullptr};

[[noreturn]] void breach(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "vesk: error state check failed: %s %s\n", where, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void check_error_state(bool failed, const char* where, bool may_end) noexcept {
  PyObject* pending = PyErr_Occurred();
  if (failed) {
    if (pending) {
      if (g_observer.load(std::memory_order_relaxed)) {
        // The exception is taken out and set again, so the observer sees the object while the
        // pending state ends as it began.
        PyObject* exception = PyErr_GetRaisedException();
        note_boundary_exception(exception);
        PyErr_SetRaisedException(exception);
      }
    } else if (!may_end) {
      // Only a boundary marked may_end, the end of an iteration, may fail with nothing pending.
      breach(where, "answered failure with no Python exception set");
    }
  } else if (pending) {
    std::fprintf(stderr, "vesk: pending exception: %s\n", reinterpret_cast<PyTypeObject*>(pending)->tp_name);
    breach(where, "answered a value with a Python exception pending");
  }
}

// Null stops the notes, since note_boundary_exception tests the pointer before calling it.
void observe_boundary_exceptions(exception_observer observer) noexcept { g_observer = observer; }

void note_boundary_exception(PyObject* exception) noexcept {
  if (exception_observer observer = g_observer.load(std::memory_order_relaxed)) observer(exception);
}

}  // namespace vesk::python

#endif
