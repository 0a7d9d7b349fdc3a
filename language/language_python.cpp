/*
 * Defines LanguagePython, the host's I_Language implementation for Python. The builder binds the
 * evaluation functions from evaluation.hpp, together with helpers for native classes, type names
 * and code rendering, as independent interface methods. It also adds importAllModules and fixed
 * name and canEvaluate values. The class is built lazily through class_definer, and one instance
 * allocated from it is shared: $__init__ and the instance property both return that same value.
 */
#include "language/language_python.hpp"

#include "bridge/conversion.hpp"
#include "entry/class_definer.hpp"
#include "language/evaluation.hpp"
#include "language/module_catalogue.hpp"
#include "language/renderer.hpp"
#include "tools/python_type_text.hpp"

namespace vesk::python {
namespace {

Any build_language_python_class() {
  // The defaults fill the trailing parameters with empty Any values: evaluate and evaluateMethod
  // each take three, so a caller may pass only the code (and self for evaluateMethod);
  // evaluateExpression takes two.
  return class_builder_base("LanguagePython")
      .add_entry(entry_bases, I_Language::getClass())
      .add_entry(entry_module, "vesk.python")
      .add_entry(entry_doc, "Implementation of 'I_Language' interface for Python language.")
      .add_entry(entry_example, "C++", "LanguagePython::evaluateExpression( u\"[1, 2, 3]\"_bytea );")
      .add_entry(entry_example, "JavaScript", "vesk.python.LanguagePython.evaluateExpression( '[1, 2, 3]' )")
      .add_entry(entry_example, "Python", "vesk.python.LanguagePython.evaluateExpression( '[1, 2, 3]' )")
      .add_entry(entry_interface, I_Language::getClass(),
                 method_builder_base("evaluate")
                     .assign_func(&evaluate)
                     .assign_defaults({Any(), Any(), Any()})
                     .signature("code, locals, globals, outLocals")
                     .assign_doc("Evaluates Python code.")
                     .independent(),
                 method_builder_base("evaluateExpression")
                     .assign_func(&evaluate_expr)
                     .assign_defaults({Any(), Any()})
                     .signature("code, locals, globals")
                     .assign_doc("Evaluates Python expression.")
                     .independent(),
                 method_builder_base("evaluateMethod")
                     .assign_func(&language_python_evaluate_method)
                     .assign_defaults({Any(), Any(), Any()})
                     .signature("self, code, locals, globals, outLocals")
                     .assign_doc("Evaluates Python method.")
                     .independent(),
                 method_builder_base("fromNativeClass")
                     .assign_func([](const Class_Generic& cls) -> Union<Class_Generic, None> { return fromNativeClass(cls); })
                     .signature("cls")
                     .assign_doc("The host class that stands for a Python type.")
                     .independent(),
                 method_builder_base("nativeClassName")
                     .assign_func([](const Class_Generic& cls) -> Union<String, None> {
                       // A missing name and an empty name both become None, so callers test for
                       // only one absent case.
                       const auto name = python_standard_name(cls);
                       if (!name || name->isEmpty()) return None();
                       return *name;
                     })
                     .signature("cls")
                     .assign_doc("The Python type name of a host class.")
                     .independent(),
                 method_builder_base("toCode")
                     .assign_func([](const Any& value) -> Any { return render_python_code(value); })
                     .signature("value")
                     .assign_doc("The value as Python source.")
                     .independent(),
                 method_builder_base("typeName")
                     .assign_func([](const Type& type, const Any& context) -> String {
                       // context is optional: when it is not a class, including the default empty
                       // Any, python_type_text receives nullopt instead.
                       const auto cls = Class_Generic::cast(context);
                       return python_type_text(type, cls ? std::optional<Class_Generic>(*cls) : std::nullopt);
                     })
                     .assign_defaults({Any()})
                     .signature("type, context")
                     .assign_doc("The Python annotation text of a host type.")
                     .independent())
      .add_entry(entry_methods,
                 method_builder_base("$__init__")
                     .assign_func([](const Any& /*self*/) { return language_python_instance(); })
                     .signature("self"),
                 method_builder_base("importAllModules")
                     .assign_func([] { return import_all_modules(); })
                     .assign_doc("Imports all standard python modules.")
                     .independent())
      .add_entry(entry_interface_properties, I_HasName::getClass(),
                 property_builder("name").assign_getter_value(String(u"Python")))
      .add_entry(entry_interface_properties, I_Language::getClass(),
                 property_builder("canEvaluate").assign_getter_value(Boolean(true)),
                 property_builder("instance").assign_getter([] { return language_python_instance(); }))
      .defclass_impl();
}

}  // namespace

// The class is built on the first call only, through a function-local static whose first
// initialisation C++ makes thread-safe.
Class_Generic language_python_class() {
  static class_definer definer("LanguagePython", build_language_python_class);
  return definer.get();
}

// The instance property and $__init__ call this only when they are invoked, not while the class is
// being built, so it never runs inside build_language_python_class.
Any language_python_instance() {
  // The first call defines the class, if needed, and allocates one instance; later calls return
  // that same Any, so LanguagePython behaves as a single shared object.
  static const Any instance = language_python_class().allocateInstance();
  return instance;
}

}  // namespace vesk::python
