// The host module `python` and its catalogue: Python modules imported and
// registered as host modules named "python.<dotted name>".
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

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

// Documentation, icon and the standard modules of host module `python`,
// these registered to be made on first lookup. Needs the interpreter lock.
void set_up_python_module();

// find_module, except that the standard modules are not waited for while
// another thread makes them (they are made when no one is): for lookups from
// places where waiting could deadlock with that thread (a Python type's
// class being built). Any interpreter lock.
std::optional<Module> find_catalogue_module(const String& host_name);

// Imports every module on sys.path with its sub-packages, once per process,
// leaving out those that run a program or take over process-wide state when
// imported. None, or the Error that stopped it: a KeyboardInterrupt or
// SystemExit raised by an import (a later call starts again), or a call from
// a thread started while it runs on another thread, which cannot wait for it.
// Other import failures are logged as warnings.
Any import_all_modules();

// Names that are never modules of their own in the catalogue: private ones.
bool skipped_name(const String& name);

// The names that pkgutil.iter_modules lists for `path` (None: all of
// sys.path); nothing when listing fails. Needs the interpreter lock; leaves
// the listing's error pending when `keep_error` is set.
std::vector<String> listed_modules(PyObject* path, bool keep_error = false);

// The host module for an imported Python module, registered under
// `host_name` (an earlier module of that name stays registered); nothing
// when it cannot be made. Needs the interpreter lock.
std::optional<Module> register_imported(const String& host_name, PyObject* imported);

}  // namespace vesk::python
