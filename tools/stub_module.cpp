#include "tools/stub_module.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "language/module_catalogue.hpp"
#include "proxy/python_proxy.hpp"
#include "tools/stub_class_names.hpp"

namespace vesk::python {
namespace {

// The catalogue's module for a Python module, registered and attached to
// its parent (when the parent is there) as the catalogue does. Only the
// module imported under its name: its name, imported, could give another
// module, or run one. Needs the interpreter lock.
Any catalogue_module(PyObject* module, const String& python_name) {
  const String host_name(u"python." + python_name.str());
  const auto elsewhere = [&] {
    return Error(String(u"The module '{}' is not the one imported under its name.").arg(python_name));
  };
  // A NUL would cut the name short in the importer, which would then load
  // another module under this name.
  if (python_name.isEmpty() || python_name.contains(std::u16string_view(u"\0", 1))) return elsewhere();
  if (const auto found = find_module(host_name)) {
    if (stub_python_module(*found) != module) return elsewhere();
    return *found;
  }
  py_ref key = py_ref::steal(to_python(python_name));
  py_ref imported = py_ref::steal(key ? PyImport_GetModule(key.get()) : nullptr);
  clear_python_error();
  if (imported.get() != module) return elsewhere();
  const auto loaded = Module::cast(python_load_module(python_name, host_name, false));
  if (!loaded || stub_python_module(*loaded) != module) return elsewhere();
  // The registry keeps the first module of a name: another thread may have
  // got there meanwhile.
  Module registered = find_module(host_name).value_or(*loaded);
  const std::size_t dot = host_name.lastIndexOf(u".");
  if (const auto parent = find_module(host_name.sliced(0, dot))) {
    attach_module_property(*parent, registered, host_name.sliced(dot + 1));
  }
  return registered;
}

}  // namespace

Any python_stub_module(const Any& value) {
  if (const auto module = Module::cast(value)) return *module;
  if (PyObject* object = is_python_proxy(value) ? proxy_pyobject(value) : nullptr) {
    gil_guard gil;
    if (PyModule_Check(object)) {
      // Read from the dictionary: PyModule_GetNameObject reports a module
      // without a name as an interpreter fault (SystemError).
      PyObject* dict = PyModule_GetDict(object);
      PyObject* found = nullptr;
      if (!dict || PyDict_GetItemStringRef(dict, "__name__", &found) < 0) clear_python_error();
      py_ref name = py_ref::steal(found);
      const auto text = name && PyUnicode_Check(name.get()) ? String::cast(from_python(name.get())) : std::nullopt;
      clear_python_error();
      if (!text) return Error(String(u"The module has no name."));
      return catalogue_module(object, *text);
    }
  }
  return detail::check_type(Type::of(Module::getClass()), value);
}

}  // namespace vesk::python
