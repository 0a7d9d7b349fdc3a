// Python references with their ownership in the type. Every operation on
// these handles that touches a reference count needs the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace vesk::python {

// A reference that is not ours to release.
class py_borrowed {
 public:
  constexpr py_borrowed() noexcept = default;
  constexpr py_borrowed(PyObject* object) noexcept : p_(object) {}  // NOLINT(google-explicit-constructor)
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// An owned (strong) reference, released exactly once.
class py_ref {
 public:
  constexpr py_ref() noexcept = default;
  // Takes over a new reference (as returned by most C-API calls); null stays
  // null, so a failed call can be wrapped before it is checked.
  static py_ref steal(PyObject* object) noexcept { return py_ref(object); }
  // Takes a new reference to a borrowed object.
  static py_ref borrow(py_borrowed object) noexcept {
    Py_XINCREF(object.get());
    return py_ref(object.get());
  }

  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  py_ref(py_ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  py_ref& operator=(py_ref&& other) noexcept {
    py_ref(std::move(other)).swap(*this);
    return *this;
  }
  ~py_ref() { Py_XDECREF(p_); }

  void swap(py_ref& other) noexcept { std::swap(p_, other.p_); }
  void reset() noexcept { py_ref().swap(*this); }
  // Another owned reference to the same object.
  py_ref copy() const noexcept { return borrow(p_); }
  // Hands the reference to the caller (a C-API "steals" argument or a
  // slot's result).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }

  PyObject* get() const noexcept { return p_; }
  py_borrowed borrowed() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit py_ref(PyObject* object) noexcept : p_(object) {}
  PyObject* p_ = nullptr;
};

}  // namespace vesk::python
