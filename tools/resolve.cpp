#include "tools/resolve.hpp"

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"

namespace vesk::python {

Result<Any> python_resolve(const String& path) {
  if (path.isEmpty()) return {};
  const std::size_t dot = path.lastIndexOf(u".");
  const bool has_member = dot != std::u16string::npos;
  const String module_name = has_member ? path.sliced(0, dot) : path;
  const String member_name = has_member ? path.sliced(dot + 1) : String();

  python_ensure_initialized();
  gil_guard gil;
  py_ref module = py_ref::steal(PyImport_ImportModule(module_name.toUTF8().c_str()));
  if (!module) return fetch_python_error_or(String(u"Unable to find the module: {}.").arg(module_name));
  if (member_name.isEmpty()) return from_python(module.get());
  PyObject* dictionary = PyModule_GetDict(module.get());
  if (!dictionary) {
    PyErr_Clear();
    return Error(String(u"Unable to get the module dict: {}.").arg(module_name));
  }
  PyObject* member = PyDict_GetItemString(dictionary, member_name.toUTF8().c_str());
  if (!member) return Error(String(u"Unable to find the object: {}.").arg(path));
  return from_python(member);
}

}  // namespace vesk::python
