/*
 * Maps Python modules into the host catalogue. python_load_module imports one module, or walks a
 * whole package tree, and register_imported wraps the import as a host module that claims the
 * classes defined in it. set_up_python_module gives the host module `python` its doc and icon, and
 * registers the standard modules as deferred, with placeholder getters until they exist. Those
 * modules are made once, by load_standard_modules under make_standard_modules. A shared
 * pending/making/made state and a thread-local flag let one thread make them while others wait,
 * or, through find_catalogue_module, see only those registered so far.
 */
#include "language/module_catalogue.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "callable/module_python.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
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

// Empty when the attribute is missing (its error is cleared) or when its value does not convert to
// host text.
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

// Each item from iter_modules adds its `name` attribute, or an empty String when it has none. A
// failed import of pkgutil, a failed call or a failed iteration ends the listing with the names
// gathered so far.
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
    // A class is claimed only when it has no declaring context yet and defined_in_module ties it
    // to this import, so classes re-exported from elsewhere are left alone.
    const auto cls = Class_Generic::cast(value);
    if (cls && cls->declaring_context().is_none() && defined_in_module(*cls, imported)) {
      cls->set_declaring_context(*module);
    }
  }
  register_module(*module);
  return module;
}

Union<Module, None> python_load_module(const String& python_name, const String& host_name, bool submodules) {
  // A stopped walk leaves its interrupt or exit pending; it is cleared here, so the caller sees
  // only None.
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

namespace {

// Loads the standard modules not registered yet and attaches each to its
// parent, in the main interpreter. True when all are registered; a failed
// import (an interrupt, say) is tried again by the next lookup.
bool load_standard_modules() {
  // Returning false leaves the state pending, so a later lookup tries again once Python runs and
  // the main interpreter can be entered.
  if (!Py_IsInitialized()) return false;
  const owner_entry entry(0);
  if (!entry.entered()) return false;
  const auto python = find_module(String(u"python"));
  if (!python) return false;
  bool complete = true;
  std::optional<Module> collections;
  for (const standard_module& row : standard_modules) {
    const std::string_view name = row.python_name;
    // collections.abc is attached to the collections module, so the table lists collections first.
    // The row is skipped only when collections failed, which has already set complete to false.
    const bool in_collections = name == "collections.abc";
    if (in_collections && !collections) continue;
    const String host_name(row.host_name);
    auto loaded = find_module(host_name);
    // A module that is already registered is neither loaded nor attached again; only a newly
    // loaded one is added to its parent.
    if (!loaded) {
      loaded = Module::cast(python_load_module(String::fromUTF8(name), host_name, false));
      if (!loaded) {
        complete = false;
        continue;
      }
      attach_module_property(in_collections ? *collections : *python, *loaded, String(row.property));
    }
    // Set whether collections was found or freshly loaded, so the collections.abc row that follows
    // can attach to it.
    if (name == "collections") collections = *loaded;
  }
  return complete;
}

// The standard modules are made on their first lookup, once: a thread that
// finds another one making them waits, without the interpreter lock, unless
// `wait` is false; the making thread's own lookups meanwhile find them not
// made yet, as before they were registered.
enum class standard_state { pending, making, made };

struct standard_making {
  std::mutex lock;
  std::condition_variable changed;
  standard_state state = standard_state::pending;
};

standard_making& standard() {
  // Never destroyed, so lookups made while the process exits still find a valid mutex.
  static auto* making = new standard_making;
  return *making;
}

// Set while this thread runs load_standard_modules. Lookups that re-enter from inside it return
// false at once instead of waiting for themselves.
thread_local bool t_making_standard = false;

bool make_standard_modules(bool wait) {
  if (t_making_standard) return false;
  standard_making& making = standard();
  // Never waits for the interpreter lock while holding ours: the thread's
  // lock (of whichever interpreter) goes first and comes back last.
  PyThreadState* saved = PyThreadState_GetUnchecked() ? PyEval_SaveThread() : nullptr;
  bool ours = false;
  bool made = false;
  {
    std::unique_lock guard(making.lock);
    // With `wait`, blocks until no other thread is making the modules. Without it, a thread
    // finding the state `making` just reads made as false. Only the thread that sees `pending`
    // claims the work.
    if (wait) making.changed.wait(guard, [&] { return making.state != standard_state::making; });
    if (making.state == standard_state::pending) {
      making.state = standard_state::making;
      ours = true;
    }
    made = making.state == standard_state::made;
  }
  if (ours) {
    t_making_standard = true;
    // Runs outside the mutex and without this thread's interpreter lock, since
    // load_standard_modules enters the main interpreter itself.
    made = load_standard_modules();
    t_making_standard = false;
    {
      std::lock_guard guard(making.lock);
      // A failed load returns the state to pending, so a woken waiter or a later lookup claims it
      // and tries again.
      making.state = made ? standard_state::made : standard_state::pending;
    }
    making.changed.notify_all();
  }
  // The thread state comes back only after the mutex is released, keeping the interpreter lock
  // outermost.
  if (saved) PyEval_RestoreThread(saved);
  return made;
}

bool standard_host_name(const String& host_name) {
  return std::any_of(standard_modules.begin(), standard_modules.end(),
                     [&](const standard_module& row) { return host_name.view() == row.host_name; });
}

}  // namespace

std::optional<Module> find_catalogue_module(const String& host_name) {
  // make_standard_modules returns false while the modules are being made here or elsewhere, or
  // after a failed load; the scan of made_modules then answers instead.
  if (standard_host_name(host_name) && !make_standard_modules(false)) {
    // Being made (here or by another thread): those registered so far.
    for (const Module& module : made_modules()) {
      if (module.name() == host_name) return module;
    }
    return std::nullopt;
  }
  return find_module(host_name);
}

void set_up_python_module() {
  const auto python = Module::cast(force(get_module(String(u"python"))));
  if (!python) return;
  python->setDoc(String(python_module_doc));
  insert_property_value(*python, property_ident_untyped::literal("icon"), String(u":/vesk/icons/py.svg"));
  std::vector<String> names;
  for (const standard_module& row : standard_modules) names.emplace_back(row.host_name);
  // When deferral is refused with an Error, the modules are loaded at once. No placeholder
  // properties are registered in that case.
  if (Error::cast(register_deferred_modules(names, [] { return make_standard_modules(true); }))) {
    load_standard_modules();
    return;
  }
  // Members of module python until the modules are made; the making puts
  // the modules themselves in their place.
  for (const standard_module& row : standard_modules) {
    // Index 7 is just past "python.", so a dot found beyond it marks a nested module. For example,
    // "python.collections.abc" is skipped, while "python.sys" gets a getter.
    if (std::u16string_view(row.host_name).find(u'.', 7) != std::u16string_view::npos) continue;
    const String host_name(row.host_name);
    const String property(row.property);
    const I_Invokable_Generic getter =
        make_function(property, Signature(Type::untyped(), {}), [host_name](std::span<const Any>) -> Any {
          if (auto found = find_module(host_name)) return *found;
          return Error(String(u"The module {} is not available.").arg(host_name));
        });
    register_property("python", property.toUTF8(), Property(getter, {}, {}, true));
  }
}

}  // namespace vesk::python
