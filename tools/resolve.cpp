/*
 * Splits a dotted path at its last dot into a module name and a member name. It then imports the
 * module in the embedded interpreter under its lock. It gives either the module or the member read
 * from the module's dictionary, converted to a host value. Failures become host errors, carrying
 * the Python exception where one was raised.
 */
#include "tools/resolve.hpp"

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {

Result<Any> python_resolve(const String& path) {
  // An empty path gives a default Result and never starts the interpreter.
  if (path.isEmpty()) return {};
  const std::size_t dot = path.lastIndexOf(u".");
  const bool has_member = dot != std::u16string::npos;
  // "os.path.join" gives module "os.path" and member "join"; "json" gives module "json" and no
  // member.
  const String module_name = has_member ? path.sliced(0, dot) : path;
  const String member_name = has_member ? path.sliced(dot + 1) : String();

  python_ensure_initialized();
  gil_guard gil;
  // A NUL would cut the name short in the importers, which then import
  // another module under this name.
  if (module_name.contains(std::u16string_view(u"\0", 1))) {
    return Error(String(u"Unable to find the module: {}.").arg(module_name));
  }
  py_ref name = py_ref::steal(to_python(module_name));
  py_ref module = py_ref::steal(name ? PyImport_Import(name.get()) : nullptr);
  if (!module) return fetch_python_error_or(String(u"Unable to find the module: {}.").arg(module_name));
  // With no dot, the module itself is the result.
  if (member_name.isEmpty()) return from_python(module.get());
  PyObject* dictionary = PyModule_GetDict(module.get());
  if (!dictionary) {
    clear_python_error();
    return Error(String(u"Unable to get the module dict: {}.").arg(module_name));
  }
  py_ref key = py_ref::steal(to_python(member_name));
  PyObject* found = nullptr;
  // Reading the dictionary runs no attribute hooks, so a member reached only through a module
  // __getattr__, or a submodule not yet imported, is not found. A -1 from PyDict_GetItemRef is an
  // error.
  if (!key || PyDict_GetItemRef(dictionary, key.get(), &found) < 0) return fetch_python_error();
  py_ref member = py_ref::steal(found);
  // An absent key (result 0) leaves found null.
  if (!member) return Error(String(u"Unable to find the object: {}.").arg(path));
  return from_python(member.get());
}

}  // namespace vesk::python
