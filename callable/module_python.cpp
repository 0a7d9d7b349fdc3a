/*
 * Presents an imported Python module as a host module. module_python_create makes a fresh class
 * deriving from ModulePython for each module and allocates one instance of it. It sets the name
 * and doc fields, then attaches the Python module to that instance under the interpreter lock. It
 * then walks a snapshot of the module dictionary, adding each public class and callable both as a
 * class property and to the classes or functions map stored on the instance. ModulePython itself
 * is defined once through class_definer, and its property lookup reuses PythonProxy's function.
 */
#include "callable/module_python.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/class_definer.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {
namespace {

// The restated `__property__` answers as PythonProxy's does: the module's
// members first, then its Python attributes.
method_builder_base property_lookup() {
  method_builder_base method("$__property__");
  const method_table& inherited = python_proxy_class().methods();
  // When PythonProxy's table has no property entry, the method is built with no function of its
  // own.
  if (auto found = inherited.find(ids::property_); found != inherited.end()) method.assign_function(found->second.function);
  return method.signature("name");
}

Any build_module_python_class() {
  return class_builder_base("ModulePython")
      .add_entry(entry_flag)
      .add_entry(entry_bases, Module::getClass(), python_proxy_class())
      .add_entry(entry_doc, "Class to export a python module.")
      .add_entry(entry_base_members, python_proxy_class(), property_lookup())
      .defclass_impl();
}

// Each module has a class of its own, so that its members never show on
// another module.
Any define_module_class() {
  return class_builder_base("Module").add_entry(entry_flag).add_entry(entry_bases, module_python_class()).defclass_impl();
}

void add_member(const Class_Generic& cls, const String& name, const Any& value) {
  // The getter returns the value captured at this moment, so the member does not follow later
  // rebinding of the name in the module.
  cls.add_class_property_unsafe(property_ident_untyped::literal(name),
                                property_builder(name.toUTF8()).assign_getter_value(value).property());
}

// The module's public classes and functions, in definition order.
void collect_members(PyObject* module, const Any& instance, const Class_Generic& cls, HashMap_Generic& classes,
                     HashMap_Generic& functions) {
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) {
    clear_python_error();
    return;
  }
  // A snapshot: conversions run Python code, which may change the dictionary.
  py_ref items = py_ref::steal(PyDict_Items(dict));
  if (!items) {
    clear_python_error();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    auto name = String::cast(from_python(PyTuple_GET_ITEM(item, 0)));
    // Skips keys that are not text, are empty, or start with an underscore, such as "_helper" or
    // "__all__".
    if (!name || name->isEmpty() || name->startsWith(u"_")) continue;
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    // Types are tested before callables because a class is itself callable; with the order
    // swapped, every class would be collected as a function.
    if (PyType_Check(value)) {
      auto member = Class_Generic::cast(from_python(value));
      if (!member) continue;
      // A class belongs to the module that defines it, not to each that
      // imports it.
      if (member->declaring_context().is_none() && defined_in_module(*member, module)) {
        member->set_declaring_context(instance);
      }
      add_member(cls, *name, *member);
      classes.put(*name, *member);
    } else if (PyCallable_Check(value)) {
      auto member = I_Invokable_Generic::cast(from_python(value));
      if (!member) continue;
      add_member(cls, *name, *member);
      functions.put(*name, *member);
    }
    // Drops any error a conversion left, so the next item and later calls start without a pending
    // exception.
    clear_python_error();
  }
}

}  // namespace

Class_Generic module_python_class() {
  static class_definer definer("ModulePython", build_module_python_class);
  return definer.get();
}

Any module_python_create(const String& name, PyObject* module) {
  return guarded([&]() -> Any {
    if (!module) return Error(String(u"The source object isn't a module."));
    Any defined = define_module_class();
    auto cls = Class_Generic::cast(defined);
    if (!cls) return Error::cast(defined) ? defined : Error(String(u"Unable to create the module class."));
    Any instance = cls->allocateInstance();
    const auto* object = instance.as<object_value_instance>();
    // An Error from allocation passes through; any other non-object result becomes a new Error.
    if (!object) return Error::cast(instance) ? instance : Error(String(u"Unable to create the module."));
    object->set_field(ids::module_name, name);
    // Set to empty first so the field holds text even when __doc__ is missing or is not a string.
    object->set_field(ids::module_doc, String());
    // Taken only after the host-side set-up, and held for the attach, the member walk and the doc
    // read.
    gil_guard gil;
    proxy_attach(instance, module);
    HashMap_Generic classes(Type::of(String::getClass()), Type::of(Class_Generic::getClass()));
    HashMap_Generic functions(Type::of(String::getClass()), Type::of(I_Invokable_Generic::getClass()));
    collect_members(module, instance, *cls, classes, functions);
    py_ref doc = py_ref::steal(PyObject_GetAttrString(module, "__doc__"));
    if (doc) {
      object->set_field(ids::module_doc, String::cast(from_python(doc.get())).value_or(String()));
    }
    // Clears the failure left when __doc__ could not be read.
    clear_python_error();
    object->set_field(ids::module_classes, classes);
    object->set_field(ids::module_functions, functions);
    return instance;
  });
}

}  // namespace vesk::python
