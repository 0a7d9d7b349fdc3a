// Reads of class properties of host instances through a cache of resolved
// getters by class and attribute name: a read that hits is one probe, a
// check for members attached to the object, and the getter's call. Only
// names that live as long as the process (the names in code) are cached,
// and entries lapse whenever any class changes.
#pragma once

#include <Python.h>

#include <optional>

#include "vesk/vesk.hpp"

namespace vesk::python {

// `self.name` when `value` (the payload of the wrapper `self`) is an
// instance (not an Error) and `name` one of its class's properties (the
// getter's result as a new reference) or methods (a light bound method),
// or null with a Python exception set. Nothing when the general attribute
// lookup must answer. Needs the interpreter lock, which guards the cache.
std::optional<PyObject*> read_cached_member(PyObject* self, const Any& value, PyObject* name);

}  // namespace vesk::python
