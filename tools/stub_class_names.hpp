// The names under which a stub module defines the classes of a host module:
// each class once, by the module's own name for it, other names as aliases.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk::python {

struct stub_class_entry {
  String name;  // the name the class is written under
  Class_Generic cls;
  std::vector<String> aliases;  // further names of the module for it
};

// The module's classes that a stub writes (enums and classes without a
// name Python can write are left out), in the order of the module's map.
// A class's own name is preferred among the module's names for it.
std::vector<stub_class_entry> stub_classes(const Module& module);

// The name under which the stub of `module` defines `cls`, if it does.
std::optional<String> stub_class_name(const Module& module, const Class_Generic& cls);

// The Python module behind a module of the catalogue (borrowed, kept alive
// by the module), or null. Takes the interpreter lock itself.
PyObject* stub_python_module(const Module& module);

// For a class of a catalogue module that stands for a Python type without
// being made from it (int is the host's Integer): the line importing the
// very type under the module's name, "from builtins import int as int";
// nothing when the name gives no importable type. Takes the interpreter
// lock itself.
String stub_reexport_line(PyObject* python_module, const String& name);

// Enums are written as their values' types.
bool is_enum_class(const Class_Generic& cls);

}  // namespace vesk::python
