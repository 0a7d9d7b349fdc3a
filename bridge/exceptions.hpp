// Python exceptions seen from the host (the conversion of an instance of
// Exception); the other direction is raise_host_error.
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

// The host value for an exception: the Error it carries in its "vesk"
// attribute, or an Error (or instance of a host error class) made from its
// message. Needs the interpreter lock.
Any exception_to_host(PyObject* exception);

}  // namespace vesk::python
