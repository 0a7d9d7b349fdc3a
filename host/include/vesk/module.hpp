// Modules: named instances whose members (functions, classes, properties,
// sub-modules) are class properties of a class made for each module. The
// registry maps module names to modules, in registration order.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "vesk/hashmap.hpp"

namespace vesk {

class Module : public Any {
 public:
  static std::optional<Module> cast(const Any& value);
  // The base class of every module's own class.
  static Class_Generic getClass();

  String name() const;
  String doc() const;
  void setDoc(const String& doc) const;
  // Maps from member name to class and to invokable.
  HashMap_Generic classes() const;
  HashMap_Generic functions() const;

  // Adds a read-only member whose value is `value`; replaces an existing
  // member of that name.
  void addMember(const String& name, const Any& value, const String& doc = {}) const;

 private:
  explicit Module(Any value) noexcept : Any(std::move(value)) {}
};

// Fields every module carries (the Module class declares them).
namespace ids {
extern const field_ident_untyped module_name, module_doc, module_classes, module_functions;
}

// The module of that name, made (with its parents) on first request; an
// Error for an invalid name. The result may be lazy in other hosts: force it.
Any get_module(const String& name);
Any get_module(std::string_view name);
std::optional<Module> find_module(const String& name);
// Every registered module, in registration order (those registered to be
// made on first lookup are made first).
std::vector<Module> modules();
// The same without making those: what a listing that needs no sub-module
// (the top-level modules, say) can use without paying for them.
std::vector<Module> made_modules();

// Registers sub-modules (dotted names) to be made on first lookup: the first
// get_module, find_module or modules() that asks for any of them calls
// `make`, which must register every module of `names` (get_module or
// register_module) and answer true, or answer false when it cannot now:
// the names then look unregistered (get_module gives an Error, not an empty
// module) until a later lookup makes them. `make` runs without any lock of
// the registry held, is not called again by its own lookups, and may be
// called by several threads at once: it makes the modules once and lets the
// others wait. Until made, each name holds its place in registration order.
// An Error for an invalid or top-level name; a name registered already
// keeps its module.
Any register_deferred_modules(const std::vector<String>& names, std::function<bool()> make);
// Changes whenever a module is registered or a module gains a member, so
// that views of the registry can be cached until then.
std::uint64_t modules_generation() noexcept;

// Registers a module made elsewhere (a module of another language, say)
// under its name. The first module registered under a name stays: the
// result is the registered one. An Error for an invalid name.
Any register_module(const Module& module);

// Adds a function, a property or a class to a module (made on demand).
Any register_function(std::string_view module, std::string_view name, const I_Invokable_Generic& function);
Any register_property(std::string_view module, std::string_view name, const Property& property);
Any register_class(std::string_view module, const Class_Generic& cls);

// The host's global variables.
HashMap_Generic globals();

namespace internal {
// The registry; lock g_modules_lock around every access. A module not
// made yet (register_deferred_modules) has a placeholder here.
extern tsl::ordered_map<String, Module> g_modules;
extern spinlock g_modules_lock;
// Marker properties: a module carrying `internal` is hidden from scripts'
// namespaces; the classes and functions of an `inlined` module are visible
// there without the module prefix.
extern const property_ident_untyped internal_marker;  // declared "$$internal"
extern const property_ident_untyped inlined_marker;   // declared "$$inlined"
}  // namespace internal

}  // namespace vesk
