// The wrapper slots are the border with the interpreter: no native
// exception may unwind into it.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "bridge/boundary_checks.hpp"
#include "bridge/conversion.hpp"
#include "vesk/comparison_failure.hpp"
#include "vesk/recursion.hpp"

namespace vesk::python {

// Enters one level of Python recursion for `thread`, by the interpreter's
// own rule, inline: a count still at or above zero is lowered with no call;
// below it, the interpreter decides (and raises). False with the exception
// set.
inline bool enter_recursion_level(PyThreadState* thread, const char* where) noexcept {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
  if (thread->c_recursion_remaining >= 0) [[likely]] {
    --thread->c_recursion_remaining;
    return true;
  }
#else
  (void)thread;
#endif
  return Py_EnterRecursiveCall(where) == 0;
}

inline void leave_recursion_level(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
  ++thread->c_recursion_remaining;
#else
  (void)thread;
  Py_LeaveRecursiveCall();
#endif
}

// Runs the body; an exception it throws becomes a Python exception and the
// slot answers `failure`. `where` names the slot's kind in the message.
// `thread` is the caller's thread state; the caller holds the lock.
//
// Host code may call back into Python, which may call the host again, so
// each entry counts as a level of Python recursion. Python's count alone
// cannot keep the native stack safe (its limit is in levels, and a level
// through the host takes far more stack than one of Python's own), so the
// stack left is checked as well.
//
// `may_end`: the slot ends an iteration by answering the failure value with
// no exception set (tp_iternext).
template <class Result, class Body>
Result shielded_in(PyThreadState* thread, Result failure, const char* where, Body&& body,
                   bool may_end = false) noexcept {
  if (native_stack_exhausted()) [[unlikely]] {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded in %s", where);
    return failure;
  }
  if (!enter_recursion_level(thread, " while calling the host")) return failure;
  struct level {
    explicit level(PyThreadState* entered) noexcept : thread(entered) {}
    level(const level&) = delete;
    level& operator=(const level&) = delete;
    ~level() { leave_recursion_level(thread); }
    PyThreadState* thread;
  } const entered(thread);
  Result result = failure;
  try {
    result = std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const recursion_error& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
  } catch (const comparison_error& e) {
    // A Python comparison inside the host's raises its own exception.
    raise_host_error(e.failure());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "Unexpected native failure in %s.", where);
  }
  check_error_state(thread, result == failure, where, may_end);
  return result;
}

// The same for a slot that has not asked for its thread state.
template <class Result, class Body>
Result shielded(Result failure, const char* where, Body&& body, bool may_end = false) noexcept {
  return shielded_in(PyThreadState_GetUnchecked(), failure, where, std::forward<Body>(body), may_end);
}

}  // namespace vesk::python
