// Running one operation on another interpreter's object in that
// interpreter: the calling thread lets go of its own lock meanwhile, and
// only host values pass between the two.
#pragma once

#include <Python.h>

#include <utility>

#include "bridge/conversion.hpp"
#include "entry/owner_entry.hpp"
#include "proxy/python_proxy.hpp"
#include "vesk/vesk.hpp"
#include "wrapper/foreign_objects.hpp"

namespace vesk::python {

// `body(object)` runs with the object's interpreter entered and answers a
// host value, an Error for a failure. Its Python references must not
// outlive it.
template <class Body>
Any in_owner(const Any& proxy, Body&& body) {
  const owner_entry entry(proxy_owner(proxy));
  if (!entry.entered()) return closed_owner_error();
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return Error(String(u"The object is null."));
  return std::forward<Body>(body)(object);
}

// The raised Python exception as an Error (none left pending). Needs the
// lock of the interpreter that raised it.
inline Any owner_failure() { return fetch_python_error_or(String(u"The operation failed.")); }

// A Python result of the owner as a host value, or the pending failure.
inline Any owner_result(PyObject* result) {
  if (!result) return owner_failure();
  py_ref held = py_ref::steal(result);
  return from_python(held.get());
}

// A Python result of the owner read to cross back, or the pending failure.
inline Any owner_result(PyObject* result, crossing_value& value) {
  if (!result) return owner_failure();
  py_ref held = py_ref::steal(result);
  return value.read(held.get());
}

// A host value as a Python value, here (with this interpreter's lock); an
// Error (an exception handed over as a value) becomes the exception it
// raises here, not a failure.
inline py_ref python_value_of(const Any& value) {
  if (!Error::cast(value)) return py_ref::steal(to_python_held(value));
  Py_XDECREF(to_python_held(value));
  return py_ref::steal(PyErr_GetRaisedException());
}

}  // namespace vesk::python
