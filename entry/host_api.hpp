// The host object model as the extension sees it, and the extension-wide
// entry points shared by its subsystems.
#pragma once

#include <Python.h>

#include <string>

#include "vesk/vesk.hpp"

namespace vesk::python {

// sys.path entries requested before the interpreter runs, in request order.
List_Generic& pending_sys_paths();

// Starts the interpreter once per process; later calls return at once.
// Concurrent first callers wait for the one that runs it; if start-up
// throws, the next call tries again.
void python_ensure_initialized();

// Puts `path` on sys.path unless it is there (queued while the interpreter
// is not running): None, or an Error.
Any python_add_sys_path(const String& path);

// Adds the Python library files found beside the extension to sys.path.
void python_bootstrap_paths(const std::string& directory);

// The directory of the extension's own shared library ("" when unknown).
std::string extension_directory();

}  // namespace vesk::python
