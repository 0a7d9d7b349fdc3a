#include "language/module_catalogue.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "callable/module_python.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "language/catalogue_names.hpp"
#include "language/package_walk.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {
namespace {

constexpr std::u16string_view python_module_doc =
    u"Python is an easy to learn, powerful programming language. It has efficient high-level data structures and "
    u"a simple but effective approach to object-oriented programming; its elegant syntax and dynamic typing make it "
    u"ideal for scripting and rapid application development in many areas on most platforms.";

struct standard_module {
  const char* python_name;
  const char16_t* host_name;
  const char16_t* property;
};

// The standard modules mapped at start-up, each attached to its parent.
constexpr std::array<standard_module, 8> standard_modules{{
    {"builtins", u"python.builtins", u"builtins"},
    {"collections", u"python.collections", u"collections"},
    {"collections.abc", u"python.collections.abc", u"abc"},
    {"datetime", u"python.datetime", u"datetime"},
    {"decimal", u"python.decimal", u"decimal"},
    {"sys", u"python.sys", u"sys"},
    {"types", u"python.types", u"types"},
    {"typing", u"python.typing", u"typing"},
}};

}  // namespace

bool skipped_name(const String& name) { return catalogue_skips_name(name.view()); }

namespace {

String text_attribute(PyObject* object, const char* name) {
  py_ref value = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    clear_python_error();
    return {};
  }
  const auto text = String::cast(from_python(value.get()));
  return text ? *text : String();
}

}  // namespace

std::vector<String> listed_modules(PyObject* path, bool keep_error) {
  std::vector<String> names;
  py_ref pkgutil = py_ref::steal(PyImport_ImportModule("pkgutil"));
  py_ref listing = py_ref::steal(pkgutil ? PyObject_CallMethod(pkgutil.get(), "iter_modules", "O", path) : nullptr);
  py_ref iterator = py_ref::steal(listing ? PyObject_GetIter(listing.get()) : nullptr);
  if (iterator) {
    while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) names.push_back(text_attribute(item.get(), "name"));
  }
  if (!keep_error) clear_python_error();
  return names;
}

std::optional<Module> register_imported(const String& host_name, PyObject* imported) {
  auto module = Module::cast(module_python_create(host_name, imported));
  if (!module) {
    clear_python_error();
    return std::nullopt;
  }
  // Classes defined here belong to this module.
  for (const auto& [name, value] : module->classes().pairs()) {
    const auto cls = Class_Generic::cast(value);
    if (cls && cls->declaring_context().is_none() && defined_in_module(*cls, imported)) {
      cls->set_declaring_context(*module);
    }
  }
  register_module(*module);
  return module;
}

Union<Module, None> python_load_module(const String& python_name, const String& host_name, bool submodules) {
  if (submodules) {
    package_walk walk;
    const auto module = walk_module(walk, python_name, host_name);
    clear_python_error();
    if (module) return *module;
    return None();
  }
  py_ref imported = py_ref::steal(PyImport_ImportModule(python_name.toUTF8().c_str()));
  if (!imported) {
    clear_python_error();
    return None();
  }
  const auto module = register_imported(host_name, imported.get());
  if (!module) return None();
  clear_python_error();
  return *module;
}

void attach_module_property(const Module& target, const Any& value, const String& name) {
  target.addMember(name, value);
}

void set_up_python_module() {
  const auto python = Module::cast(force(get_module(String(u"python"))));
  if (!python) return;
  python->setDoc(String(python_module_doc));
  insert_property_value(*python, property_ident_untyped::literal("icon"), String(u":/vesk/icons/py.svg"));
  std::optional<Module> collections;
  for (const standard_module& row : standard_modules) {
    const std::string_view name = row.python_name;
    const bool in_collections = name == "collections.abc";
    if (in_collections && !collections) continue;
    const auto loaded = Module::cast(python_load_module(String::fromUTF8(name), String(row.host_name), false));
    if (!loaded) continue;
    attach_module_property(in_collections ? *collections : *python, *loaded, String(row.property));
    if (name == "collections") collections = *loaded;
  }
}

}  // namespace vesk::python
