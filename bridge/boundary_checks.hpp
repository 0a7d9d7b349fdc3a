// Checks of Python's error state where the extension's code meets the
// interpreter, in builds with VESK_CHECK_BOUNDARIES (test and sanitizer
// builds): a boundary that answers a value leaves no exception pending,
// one that answers CPython's failure value leaves one set. A breach aborts
// with the boundary's name, since it would otherwise surface far away, as
// a SystemError or an error reported by the wrong call.
#pragma once

#include <Python.h>

namespace vesk::python {

#ifdef VESK_CHECK_BOUNDARIES

// `failed`: the boundary answers the failure value. `may_end`: a failure
// with nothing pending is the end of an iteration. Needs the interpreter
// lock.
void check_error_state(bool failed, const char* where, bool may_end = false) noexcept;

// The same for the thread state `thread` of the caller, which holds the
// lock: a boundary that answers a value with nothing pending, the common
// case, costs one load and no call.
inline void check_error_state(PyThreadState* thread, bool failed, const char* where,
                              bool may_end = false) noexcept {
  if (failed || thread->current_exception != nullptr) [[unlikely]] check_error_state(failed, where, may_end);
}

// For a boundary that answers a host value. Needs the interpreter lock.
inline void check_no_error(const char* where) noexcept { check_error_state(false, where); }

// Whether an exception is pending, for a boundary that leaves one of its
// caller alone: it checks only that it sets none itself.
inline bool checked_pending() noexcept { return PyErr_Occurred() != nullptr; }

// Shown every exception that a checked boundary passes on and every one
// made into a host Error (tests look for SystemErrors this way). Null to
// stop.
using exception_observer = void (*)(PyObject* exception) noexcept;
void observe_boundary_exceptions(exception_observer observer) noexcept;

// Shows the exception to the observer, if there is one.
void note_boundary_exception(PyObject* exception) noexcept;

#else

inline void check_error_state(bool /*failed*/, const char* /*where*/, bool /*may_end*/ = false) noexcept {}
inline void check_error_state(PyThreadState* /*thread*/, bool /*failed*/, const char* /*where*/,
                              bool /*may_end*/ = false) noexcept {}
inline void check_no_error(const char* /*where*/) noexcept {}
inline bool checked_pending() noexcept { return false; }
inline void note_boundary_exception(PyObject* /*exception*/) noexcept {}

#endif

}  // namespace vesk::python
