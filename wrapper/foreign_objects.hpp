// Objects of another interpreter in this one. Immutable values (tuples,
// slices, complex numbers, Ellipsis, and tuples of them) are copied; any
// other object becomes a wrapper of its host proxy whose slots run the
// operation in the object's own interpreter, so that it answers as the
// object itself would.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

// The proxy's object, of another interpreter, as a new reference here, or
// null with an exception set. Needs this interpreter's lock.
PyObject* foreign_proxy_to_python(const Any& proxy);

// Whether the object, of the interpreter whose lock the caller holds,
// reaches another as a copy.
bool crosses_as_copy(PyObject* object) noexcept;

// Installs the forwarding slots on a wrapper type for another interpreter's
// objects; `callable` adds the call slot, `iterator` the next slot.
void install_foreign_slots(PyTypeObject* type, bool callable, bool iterator);

}  // namespace vesk::python
