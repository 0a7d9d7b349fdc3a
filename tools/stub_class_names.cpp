/*
 * Helps the stub generator name a module's classes and reexport Python types. stub_classes filters
 * module.classes() down to writable, non-enum names and gathers the names of one class into one
 * entry, preferring the class's own name; stub_class_name looks a class up in those entries.
 * stub_python_module finds the Python module behind a proxy, and stub_reexport_line writes a
 * from-import line for a name bound to a Python type.
 */
#include "tools/stub_class_names.hpp"

#include <algorithm>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"
#include "tools/python_identifier.hpp"

namespace vesk::python {
namespace {

// A missing attribute or a non-str value gives an empty String, with the error cleared.
String text_attribute(PyObject* object, const char* name) {
  py_ref value = py_ref::steal(PyObject_GetAttrString(object, name));
  const auto text = value && PyUnicode_Check(value.get()) ? String::cast(from_python(value.get())) : std::nullopt;
  clear_python_error();
  return text.value_or(String());
}

}  // namespace

// The module object is returned without taking a new reference.
PyObject* stub_python_module(const Module& module) {
  // The stub's reexports read the module with the calling thread's lock:
  // a module of another interpreter gives none.
  if (!is_python_proxy(module) || proxy_owner(module) != current_interpreter_id()) return nullptr;
  gil_guard gil;
  PyObject* object = proxy_pyobject(module);
  return object && PyModule_Check(object) ? object : nullptr;
}

// Example: "Path" bound to a class with __module__ "pathlib" and __qualname__ "Path" gives "from
// pathlib import Path as Path\n". A nested class's dotted qualname is no writable name and gives
// an empty line, as does a missing attribute, since the empty text is no identifier.
String stub_reexport_line(PyObject* python_module, const String& name) {
  gil_guard gil;
  py_ref key = py_ref::steal(to_python(name));
  py_ref value = py_ref::steal(key ? PyObject_GetAttr(python_module, key.get()) : nullptr);
  clear_python_error();
  if (!value || !PyType_Check(value.get())) return {};
  const String module = text_attribute(value.get(), "__module__");
  const String qualname = text_attribute(value.get(), "__qualname__");
  if (!python_is_dotted_name(module) || !python_is_writable_name(qualname)) return {};
  return String(u"from " + module.str() + u" import " + qualname.str() + u" as " + name.str() + u"\n");
}

bool is_enum_class(const Class_Generic& cls) {
  return I_Enum::getClass().isAncestor(cls) || I_StringEnum::getClass().isAncestor(cls);
}

// The order of module.classes().pairs() decides which name of a class is met first.
std::vector<stub_class_entry> stub_classes(const Module& module) {
  std::vector<stub_class_entry> entries;
  for (const auto& [key, value] : module.classes().pairs()) {
    const auto cls = Class_Generic::cast(value);
    const auto name = String::cast(key);
    // "builtins" and "typing" name the modules the stub's texts use.
    if (!cls || !name || is_enum_class(*cls) || !python_is_writable_name(*name) || *name == u"builtins" ||
        *name == u"typing") {
      continue;
    }
    const auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const stub_class_entry& entry) { return entry.cls.same(*cls); });
    if (same == entries.end()) {
      // Example: a class Foo registered as "Bar" and then "Foo" ends with name Foo and alias Bar;
      // when "Foo" comes first, every later name becomes an alias.
      entries.push_back({*name, *cls, {}});
    } else if (*name == cls->name() && same->name != cls->name()) {
      // The class's own name, met after an alias: the alias gives way.
      same->aliases.push_back(same->name);
      same->name = *name;
    } else {
      same->aliases.push_back(*name);
    }
  }
  return entries;
}

// Builds the whole entry list on each call. A class left out by stub_classes (an enum, or one with
// only unwritable names) gives nothing.
std::optional<String> stub_class_name(const Module& module, const Class_Generic& cls) {
  for (const stub_class_entry& entry : stub_classes(module)) {
    if (entry.cls.same(cls)) return entry.name;
  }
  return std::nullopt;
}

}  // namespace vesk::python
