// The host module whose stubs are asked for.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// A host module as it is; a Python module (a proxy of one) as the module
// catalogue's "python.<name>", loaded into the catalogue first when it is
// not there yet. An Error for anything else. Takes the interpreter lock
// itself when it has to load.
Any python_stub_module(const Any& value);

}  // namespace vesk::python
