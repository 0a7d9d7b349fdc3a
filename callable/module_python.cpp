#include "callable/module_python.hpp"

#include "entry/class_definer.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

Any build_module_python_class() {
  return class_builder_base("ModulePython")
      .add_entry(entry_flag)
      .add_entry(entry_bases, Module::getClass(), python_proxy_class())
      .add_entry(entry_doc, "Class to export a python module.")
      .add_entry(entry_base_members, python_proxy_class(), method_builder_base("$__property__").signature("name"))
      .defclass_impl();
}

}  // namespace

Class_Generic module_python_class() {
  static class_definer definer("ModulePython", build_module_python_class);
  return definer.get();
}

}  // namespace vesk::python
