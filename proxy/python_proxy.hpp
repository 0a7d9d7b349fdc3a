// PythonProxy: the host class whose instances hold one Python object each,
// and the building blocks every proxy class shares.
#pragma once

#include <Python.h>

#include <cstdint>

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic python_proxy_class();

// An instance of PythonProxy or of one of its subclasses.
bool is_python_proxy(const Any& value);
// The proxy's Python object (borrowed; valid while the proxy lives), or
// null. Needs no interpreter lock.
PyObject* proxy_pyobject(const Any& proxy);
// The Python object whose reference this host value owns, when it is a
// proxy; else null. Takes no share of the value: for the cycle collector.
PyObject* proxy_owned_pyobject(const object_value* value) noexcept;
// The id of the interpreter the proxy's object belongs to (0: the main
// one); enter it with owner_entry before using the object.
std::int64_t proxy_owner(const Any& proxy) noexcept;
// The proxy's object whichever interpreter holds the lock: only for
// identity, never to be used.
PyObject* proxy_held_object(const Any& proxy) noexcept;
// The Error a use of an object of a closed interpreter gives.
Error closed_owner_error();
// Whether the proxy's object belongs to an interpreter other than the
// current one: it reaches Python there as a wrapper of the proxy.
bool proxy_is_foreign(const Any& proxy) noexcept;
// Stores the object in a fresh proxy with a new strong reference, which the
// proxy's finaliser releases. Needs the interpreter lock.
void proxy_attach(const Any& proxy, PyObject* object);

// Lets go of the objects of interpreter `owner` that its proxies hold, as it
// closes: the proxies hold nothing from then on. Needs that interpreter's
// lock.
void release_proxied_objects(std::int64_t owner);
// A new instance of the proxy class (made by allocation, no constructor)
// holding the object, or an Error. Needs the interpreter lock.
Any make_proxy(const Class_Generic& cls, PyObject* object);

}  // namespace vesk::python
