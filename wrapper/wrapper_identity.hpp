// One Python wrapper per live host object: converting a host object again
// while its wrapper lives gives that same wrapper, so that `is` and id()
// mean in Python what they mean for the host. The record holds no
// reference: a wrapper leaves it when it dies.
#pragma once

#include <Python.h>

#include <cstddef>

#include "vesk/vesk.hpp"

namespace vesk::python {

// The live wrapper of the host object, as a new reference, or null. Needs
// the interpreter lock, which guards the record.
PyObject* live_wrapper(const object_value* object) noexcept;
// Records the wrapper as the one of its host object, replacing a stale
// entry. Needs the interpreter lock; throws std::bad_alloc.
void remember_wrapper(const object_value* object, PyObject* wrapper);
// Removes the wrapper's entry, if the record still names it. Needs the
// interpreter lock.
void forget_wrapper(const object_value* object, PyObject* wrapper) noexcept;
// How many wrappers the record names. Needs the interpreter lock.
std::size_t recorded_wrapper_count() noexcept;

}  // namespace vesk::python
