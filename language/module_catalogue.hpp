// The host module `python` and its catalogue: Python modules imported and
// registered as host modules named "python.<dotted name>".
#pragma once

#include <Python.h>

#include "vesk/vesk.hpp"

namespace vesk::python {

// Imports the Python module and registers it as a host module (a
// ModulePython) under `host_name`, with its packages' sub-modules when
// `submodules` is set. None when the import fails (the failure is cleared).
// An earlier module of the same host name stays registered; the result is
// the new one. Needs the interpreter lock.
Union<Module, None> python_load_module(const String& python_name, const String& host_name, bool submodules);

// Adds to `target` a read-only member `name` whose value is `value`.
void attach_module_property(const Module& target, const Any& value, const String& name);

// Documentation, icon and the standard modules of host module `python`.
// Needs the interpreter lock.
void set_up_python_module();

// Imports every module on sys.path with its sub-packages, once per process,
// leaving out those that run a program or take over process-wide state when
// imported.
void import_all_modules();

}  // namespace vesk::python
