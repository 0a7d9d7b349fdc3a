// The wrapper slots are the border with the interpreter: no native
// exception may unwind into it.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace vesk::python {

// Runs the body; an exception it throws becomes a Python exception and the
// slot answers `failure`. `where` names the slot's kind in the message.
template <class Result, class Body>
Result shielded(Result failure, const char* where, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "Unexpected native failure in %s.", where);
  }
  return failure;
}

}  // namespace vesk::python
