// Importing a module with every sub-module of its packages into the host
// module catalogue, each module file once.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "vesk/vesk.hpp"

namespace vesk::python {

struct package_walk {
  // The real paths of the module files met so far: a package that lists its
  // own folder again (through __path__ or a link) is not entered twice.
  std::unordered_set<std::string> files;
  // Whether failed imports go to the host logger as warnings.
  bool report = false;
  std::size_t failures = 0;
  // A KeyboardInterrupt or SystemExit raised by an import ends the walk; it
  // is left pending.
  bool stopped = false;
  // A Python list that gets an item for each Ctrl-C while the walk runs
  // (borrowed; may be null): one that some code caught and dropped still
  // ends the walk, with a KeyboardInterrupt.
  PyObject* interrupts = nullptr;
};

// Whether a Ctrl-C came that no KeyboardInterrupt reported; if so, raises
// one and marks the walk stopped. Needs the interpreter lock.
bool interrupted_quietly(package_walk& walk);

// Sub-packages nest no deeper than this below a top-level module.
inline constexpr int max_package_depth = 16;

// Imports the Python module, registers it as a host module under
// `host_name` and walks its sub-modules, attaching each to its parent.
// Nothing when it cannot be imported or its file was met already. Needs the
// interpreter lock; leaves an error pending only when the walk stopped.
std::optional<Module> walk_module(package_walk& walk, const String& python_name, const String& host_name,
                                  int depth = 0);

}  // namespace vesk::python
