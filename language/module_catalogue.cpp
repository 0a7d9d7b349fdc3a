#include "language/module_catalogue.hpp"

#include <array>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "callable/module_python.hpp"
#include "entry/gil.hpp"
#include "language/catalogue_names.hpp"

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

String text_attribute(PyObject* object, const char* name) {
  py_ref value = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  const auto text = String::cast(from_python(value.get()));
  return text ? *text : String();
}

// The names that pkgutil.iter_modules lists for `path` (None: all of
// sys.path); nothing when listing fails. Needs the interpreter lock.
std::vector<String> listed_modules(PyObject* path) {
  std::vector<String> names;
  py_ref pkgutil = py_ref::steal(PyImport_ImportModule("pkgutil"));
  py_ref listing = py_ref::steal(pkgutil ? PyObject_CallMethod(pkgutil.get(), "iter_modules", "O", path) : nullptr);
  py_ref iterator = py_ref::steal(listing ? PyObject_GetIter(listing.get()) : nullptr);
  if (iterator) {
    while (py_ref item = py_ref::steal(PyIter_Next(iterator.get()))) names.push_back(text_attribute(item.get(), "name"));
  }
  PyErr_Clear();
  return names;
}

void load_submodules(const Module& parent, PyObject* module, const String& python_name, const String& host_name) {
  py_ref path = py_ref::steal(PyObject_GetAttrString(module, "__path__"));
  if (!path) {
    PyErr_Clear();
    return;  // not a package
  }
  for (const String& name : listed_modules(path.get())) {
    if (catalogue_skips_name(name.view())) continue;
    const String dotted = python_name.str() + u"." + name.str();
    const auto loaded = Module::cast(python_load_module(dotted, host_name.str() + u"." + name.str(), true));
    if (loaded) attach_module_property(parent, *loaded, name);
  }
}

}  // namespace

Union<Module, None> python_load_module(const String& python_name, const String& host_name, bool submodules) {
  py_ref imported = py_ref::steal(PyImport_ImportModule(python_name.toUTF8().c_str()));
  if (!imported) {
    PyErr_Clear();
    return None();
  }
  const auto module = Module::cast(module_python_create(host_name, imported.get()));
  if (!module) {
    PyErr_Clear();
    return None();
  }
  // Classes first seen here belong to this module.
  for (const auto& [name, value] : module->classes().pairs()) {
    if (const auto cls = Class_Generic::cast(value); cls && cls->declaring_context().is_none()) {
      cls->set_declaring_context(*module);
    }
  }
  register_module(*module);
  if (submodules) load_submodules(*module, imported.get(), python_name, host_name);
  PyErr_Clear();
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

void import_all_modules() {
  // Once per process. Imports release the interpreter lock now and then, so
  // a second caller waits for the first without holding it; the thread
  // doing the work returns at once when an import calls back in.
  enum : int { not_started, running, finished };
  static std::atomic<int> state{not_started};
  static std::atomic<std::thread::id> worker;
  python_ensure_initialized();
  gil_guard gil;
  int expected = not_started;
  if (!state.compare_exchange_strong(expected, running)) {
    if (worker.load() == std::this_thread::get_id()) return;
    while (state.load(std::memory_order_acquire) != finished) {
      Py_BEGIN_ALLOW_THREADS std::this_thread::yield();
      Py_END_ALLOW_THREADS
    }
    return;
  }
  worker.store(std::this_thread::get_id());
  if (const auto python = find_module(String(u"python"))) {
    for (const String& name : listed_modules(Py_None)) {
      if (!catalogue_loads(name.view())) continue;
      const auto loaded = Module::cast(python_load_module(name, u"python." + name.str(), true));
      if (loaded) attach_module_property(*python, *loaded, name);
    }
  }
  PyErr_Clear();
  state.store(finished, std::memory_order_release);
}

}  // namespace vesk::python
