/*
 * Builds a module as an import with multi-phase initialisation would. The PyInit function gives
 * the definition, a ModuleSpec with the name and no loader is made, and then the module is created
 * from both and executed. It is never placed in sys.modules, and every failure returns null with
 * the Python exception left set.
 */
#include "module_loader.hpp"

namespace vesk::python::bench {

PyObject* load_nanobind_module(PyObject* (*init)(), const char* name) {
  auto* definition = reinterpret_cast<PyModuleDef*>(init());
  if (!definition) return nullptr;
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  if (!machinery) return nullptr;
  PyObject* spec = PyObject_CallMethod(machinery, "ModuleSpec", "sO", name, Py_None);
  Py_DECREF(machinery);
  if (!spec) return nullptr;
  PyObject* module = PyModule_FromDefAndSpec(definition, spec);
  Py_DECREF(spec);
  if (!module) return nullptr;
  if (PyModule_ExecDef(module, definition) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace vesk::python::bench
