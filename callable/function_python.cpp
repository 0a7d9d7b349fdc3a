#include "callable/function_python.hpp"

#include "entry/class_definer.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

Any build_function_python_class() {
  return class_builder_base("FunctionPython")
      .add_entry(entry_bases, I_HasDoc::getClass(), I_HasName::getClass(),
                 I_Invokable_Generic::genericInstance(Type::untyped()), python_proxy_class())
      .add_entry(entry_module, "vesk.python")
      .add_entry(entry_doc, "Invokable wrapper around of a Python function.")
      .defclass_impl();
}

}  // namespace

Class_Generic function_python_class() {
  static class_definer definer("FunctionPython", build_function_python_class);
  return definer.get();
}

}  // namespace vesk::python
