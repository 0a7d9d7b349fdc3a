// The Python iterator over a host list: it reads the list's items in place,
// integers without taking a share of them, with no host iterator between.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

// A new iterator over the list from its first item, or null with an
// exception set. Needs the interpreter lock.
PyObject* iterate_host_list(const List_Generic& list);

}  // namespace vesk::python
