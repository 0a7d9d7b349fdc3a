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

// Runs the body; an exception it throws becomes a Python exception and the
// slot answers `failure`. `where` names the slot's kind in the message.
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
Result shielded(Result failure, const char* where, Body&& body, bool may_end = false) noexcept {
  if (native_stack_exhausted()) [[unlikely]] {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded in %s", where);
    return failure;
  }
  if (Py_EnterRecursiveCall(" while calling the host")) return failure;
  struct level {
    level() = default;
    level(const level&) = delete;
    level& operator=(const level&) = delete;
    ~level() { Py_LeaveRecursiveCall(); }
  } const entered;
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
  check_error_state(result == failure, where, may_end);
  return result;
}

}  // namespace vesk::python
