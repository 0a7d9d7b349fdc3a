// Methods of host instances taken from Python (`obj.method`) as light bound
// methods: the wrapper of the instance and the class's function, without a
// host bound function. A call binds Python's arguments straight to the
// parameters; anything else asked of the object (its documentation, name,
// hash, a conversion back to the host) first makes the host bound function
// the general lookup would have given, which the object keeps from then on.
#pragma once

#include <Python.h>

#include <optional>

#include "vesk/vesk.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {

// `self.name` when `instance` (the payload of the wrapper `self`, no Error)
// has a method `name` in its class that nothing shadows: a new light bound
// method, or null with the Python exception set. Nothing when the general
// attribute lookup must answer. `name` is a lasting name, `generation` the
// class tables' generation read before. Needs the interpreter lock.
std::optional<PyObject*> read_cached_method(PyObject* self, const object_value_instance& instance, PyObject* name,
                                            std::uint64_t generation);

// True for the light bound methods, whose payload is made on first need.
bool is_light_method(const vesk_object* object) noexcept;
// The host bound function of a light bound method, made on first need; null
// with MemoryError set when it cannot be made.
const Any* light_method_payload(vesk_object* object) noexcept;
// Drops what a light bound method holds besides its payload.
void release_light_method(vesk_object* object) noexcept;
// The collector's slots for what a light bound method holds besides its
// payload: the instance's wrapper and the function.
int traverse_light_method(vesk_object* object, visitproc visit, void* arg);
void clear_light_method(vesk_object* object) noexcept;
// Ends an untracked light bound method that never made its payload, keeping
// its memory for the next one when there is room (else freeing it); false
// when it is not its to end (then nothing was done). Needs the interpreter
// lock.
bool keep_light_method(PyObject* self) noexcept;

}  // namespace vesk::python
