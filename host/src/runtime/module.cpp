#include "vesk/module.hpp"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "vesk/boxed.hpp"
#include "vesk/builder.hpp"
#include "vesk/external.hpp"
#include "vesk/instance.hpp"
#include "vesk/logger.hpp"

namespace vesk {

namespace ids {
const field_ident_untyped module_name("$name");
const field_ident_untyped module_doc("$doc");
const field_ident_untyped module_classes("$classes");
const field_ident_untyped module_functions("$functions");
}  // namespace ids

namespace internal {
tsl::ordered_map<String, Module> g_modules;
spinlock g_modules_lock;
const property_ident_untyped internal_marker("$$internal");
const property_ident_untyped inlined_marker("$$inlined");
}  // namespace internal

namespace {

constexpr std::u16string_view host_module_name = u"vesk";

bool is_name_char(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool is_valid_module_name(std::u16string_view name) noexcept {
  if (name.empty() || name.front() == u'.' || name.back() == u'.') return false;
  char16_t previous = 0;
  for (char16_t c : name) {
    if (c == u'.') {
      if (previous == u'.') return false;
    } else if (!is_name_char(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

Error invalid_name(const String& name) { return Error(String(u"Invalid module name: {}.").arg(name)); }

// Holds the place, in registration order, of a module registered to be made
// on first lookup until it is made; taken for no module by every reader.
// Made (outside the registry's lock) before the first one is registered.
std::atomic<const Module*> g_placeholder{nullptr};

bool is_placeholder(const Module& module) {
  const Module* placeholder = g_placeholder.load(std::memory_order_acquire);
  return placeholder && module.same(*placeholder);
}

std::optional<Module> registered(const String& name) {
  std::lock_guard guard(internal::g_modules_lock);
  auto it = internal::g_modules.find(name);
  if (it == internal::g_modules.end() || is_placeholder(it->second)) return std::nullopt;
  return it->second;
}

// Bumped by every change of the registry or of a module's members.
std::atomic<std::uint64_t> g_generation{1};

// Modules live as long as the process and their members point back at them
// (declaring contexts). The registry itself is destroyed at exit; this copy
// never is, so nothing is torn down half-way while the process ends.
std::vector<Module>& kept_alive() {
  static auto* modules = new std::vector<Module>;
  return *modules;
}

// The first module registered under a name wins; the caller gets that one.
Module insert_first(const String& name, const Module& module) {
  std::lock_guard guard(internal::g_modules_lock);
  auto [it, inserted] = internal::g_modules.try_emplace(name, module);
  if (!inserted && is_placeholder(it->second)) {
    it.value() = module;
    inserted = true;
  }
  if (inserted) {
    kept_alive().push_back(module);
    g_generation.fetch_add(1, std::memory_order_release);
  }
  return it->second;
}

// Modules registered to be made on first lookup, a group at a time: one
// making registers every module of its group.
struct deferred_group {
  std::vector<String> names;
  std::function<bool()> make;
  std::atomic<bool> done{false};
};

struct deferred_registry {
  std::mutex lock;
  std::vector<std::shared_ptr<deferred_group>> groups;
};

deferred_registry& deferred() {
  static auto* registry = new deferred_registry;
  return *registry;
}

std::atomic<bool> g_any_deferred{false};

// The groups not made yet that hold `name` (all of them for null).
std::vector<std::shared_ptr<deferred_group>> pending_groups(const String* name) {
  std::vector<std::shared_ptr<deferred_group>> due;
  if (!g_any_deferred.load(std::memory_order_acquire)) return due;
  deferred_registry& registry = deferred();
  std::lock_guard guard(registry.lock);
  for (const auto& group : registry.groups) {
    if (group->done.load(std::memory_order_acquire)) continue;
    if (!name || std::find(group->names.begin(), group->names.end(), *name) != group->names.end()) {
      due.push_back(group);
    }
  }
  return due;
}

// The groups whose making runs on this thread: their maker's own lookups
// find what it has registered so far, and get_module makes plain modules
// for it.
thread_local std::vector<const deferred_group*> t_groups_making;

bool making_here(const deferred_group* group) {
  return std::find(t_groups_making.begin(), t_groups_making.end(), group) != t_groups_making.end();
}

// Makes the groups due for a lookup of `name` (of every module for null);
// no lock of ours is held meanwhile. A group whose maker answers false
// stays to be made; until then its names look unregistered.
void make_deferred(const String* name) {
  for (const auto& group : pending_groups(name)) {
    if (making_here(group.get())) continue;
    t_groups_making.push_back(group.get());
    bool made = false;
    try {
      made = group->make();
    } catch (...) {
      get_logger().log(log_error, String(u"Making a module on first lookup failed."));
    }
    t_groups_making.pop_back();
    if (made) group->done.store(true, std::memory_order_release);
  }
}

// Whether `name` is still to be made by a making not under way on this
// thread.
bool awaits_making(const String& name) {
  const auto due = pending_groups(&name);
  return std::any_of(due.begin(), due.end(), [](const auto& group) { return !making_here(group.get()); });
}

Type string_type() { return Type::of(String::getClass()); }

// A module is the one instance of a class made for it alone, so that its
// members can be class properties without touching other modules.
Any make_module(const String& name, const String& doc) {
  class_builder_base builder("Module");
  builder.add_entry(entry_flag).add_entry(entry_bases, Module::getClass());
  Any made = builder.defclass_impl();
  auto cls = Class_Generic::cast(made);
  if (!cls) return Error::cast(made) ? made : Error(String(u"Unable to create the module class."));
  Any instance = cls->allocateInstance();
  const auto* object = instance.as<object_value_instance>();
  if (!object) return Error::cast(instance) ? instance : Error(String(u"Unable to create the module."));
  const std::pair<const field_ident_untyped*, Any> values[] = {
      {&ids::module_name, name},
      {&ids::module_doc, doc},
      {&ids::module_classes, HashMap_Generic(string_type(), Type::of(Class_Generic::getClass()))},
      {&ids::module_functions, HashMap_Generic(string_type(), Type::untyped())},
  };
  for (const auto& [ident, value] : values) {
    Any status = object->set_field(*ident, value);
    if (Error::cast(status)) return status;
  }
  return instance;
}

// Member additions mutate the module's class tables; writers are serialised
// here and do nothing else while holding the lock.
std::mutex& members_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void add_property(const Module& module, const property_ident_untyped& ident, const Property& property) {
  const Class_Generic cls = raw_class_of(module);
  std::lock_guard guard(members_lock());
  cls.add_class_property_unsafe(ident, property);
  g_generation.fetch_add(1, std::memory_order_release);
}

void add_function_to(const Module& module, const String& name, const I_Invokable_Generic& function) {
  const auto* native = function.as<object_value_function>();
  module.functions().put(name, function);
  module.addMember(name, function, native ? native->doc() : String());
  if (native && native->declaring_context().is_none()) {
    // Handles give const access only; the context is set once, by the first
    // module the function is registered in.
    const_cast<object_value_function*>(native)->set_declaring_context(module);
  }
}

void add_class_to(const Module& module, const Class_Generic& cls) {
  const String name = cls.name();
  module.classes().put(name, cls);
  module.addMember(name, cls);
  if (cls.declaring_context().is_none()) cls.set_declaring_context(module);
}

// Registrations that arrive while the host module is being made (from the
// population of built-in classes, on this thread or another) wait here; the
// thread that makes the host module applies them before it is ready.
struct pending_registration {
  String module;
  String name;  // unused for classes
  std::variant<I_Invokable_Generic, Property, Class_Generic> member;
};

enum class host_state { absent, building, ready };

struct host_module_state {
  std::mutex lock;
  std::condition_variable changed;
  host_state state = host_state::absent;
  std::vector<pending_registration> pending;
};

host_module_state& host() {
  static auto* state = new host_module_state;
  return *state;
}

std::atomic<bool> g_host_ready{false};
thread_local bool t_building_host = false;

bool host_ready() noexcept { return g_host_ready.load(std::memory_order_acquire); }

Any module_lookup_or_make(const String& name);

Any apply(const pending_registration& item) {
  Any found = module_lookup_or_make(item.module);
  auto module = Module::cast(found);
  if (!module) return found;
  if (const auto* function = std::get_if<I_Invokable_Generic>(&item.member)) {
    add_function_to(*module, item.name, *function);
  } else if (const auto* property = std::get_if<Property>(&item.member)) {
    add_property(*module, property_ident_untyped::literal(item.name), *property);
  } else {
    add_class_to(*module, std::get<Class_Generic>(item.member));
  }
  return {};
}

void report(const Any& status) {
  if (auto error = Error::cast(status)) get_logger().log(log_error, error->message());
}

void populate_host_module(const Module& vesk) {
  const I_Invokable_Generic get = method_builder_base("$get_logger")
                                      .assign_func([] { return get_logger(); })
                                      .assign_doc("Returns the host logger.")
                                      .function();
  add_function_to(vesk, get.name(), get);
  // Classes are otherwise registered when first made; these are listed
  // from the start so that the module shows its whole content.
  for (const Class_Generic& cls : {LogRecord::getClass(), Logger::getClass(), Lazy_Generic::getClass(),
                                   Boxed_Generic::getClass(), External::getClass(), WeakReference::getClass()}) {
    add_class_to(vesk, cls);
  }
}

// Applies the queued registrations until none is left, then opens the host
// module to everyone.
void drain_and_open() {
  host_module_state& state = host();
  for (;;) {
    std::vector<pending_registration> batch;
    {
      std::lock_guard guard(state.lock);
      if (state.pending.empty()) {
        state.state = host_state::ready;
        g_host_ready.store(true, std::memory_order_release);
        break;
      }
      batch.swap(state.pending);
    }
    for (const auto& item : batch) report(guarded([&] { return apply(item); }));
  }
  state.changed.notify_all();
}

void abandon_build() {
  host_module_state& state = host();
  {
    std::lock_guard guard(state.lock);
    state.state = host_state::absent;
  }
  state.changed.notify_all();
}

// Makes the host module once. With `wait`, a thread finding another one at
// work waits for it; without, it returns at once, as does the making thread
// itself (host_ready() tells). An Error when making it failed.
Any ensure_host_module(bool wait) {
  if (host_ready() || t_building_host) return {};
  host_module_state& state = host();
  {
    std::unique_lock guard(state.lock);
    if (state.state == host_state::building) {
      if (!wait) return {};
      state.changed.wait(guard, [&] { return state.state != host_state::building; });
      if (state.state == host_state::ready) return {};
    }
    if (state.state == host_state::ready) return {};
    state.state = host_state::building;
  }
  t_building_host = true;
  Any made = guarded([] { return make_module(String(host_module_name), String(u"Host object model.")); });
  auto vesk = Module::cast(made);
  if (!vesk) {
    t_building_host = false;
    abandon_build();
    return Error::cast(made) ? made : Error(String(u"Unable to create the module: vesk."));
  }
  const Module winner = insert_first(String(host_module_name), *vesk);
  report(guarded([&] {
    populate_host_module(winner);
    return Any();
  }));
  drain_and_open();
  t_building_host = false;
  return {};
}

// Queues the registration unless the host module is ready; true when queued.
bool defer(const pending_registration& item) {
  if (host_ready()) return false;
  host_module_state& state = host();
  std::lock_guard guard(state.lock);
  if (state.state == host_state::ready) return false;
  state.pending.push_back(item);
  return true;
}

Any module_lookup_or_make(const String& name) {
  if (!is_valid_module_name(name.view())) return invalid_name(name);
  Any status = ensure_host_module(true);
  if (auto found = registered(name)) return *found;
  make_deferred(&name);
  if (auto found = registered(name)) return *found;
  // Not an empty module in its place: the registered maker may yet make it.
  if (awaits_making(name)) return Error(String(u"The module {} is not made yet.").arg(name));
  if (name.view() == host_module_name) {
    return Error::cast(status) ? status : Error(String(u"Unable to find the module: {}.").arg(name));
  }

  const std::size_t dot = name.lastIndexOf(u".");
  std::optional<Module> parent;
  if (dot != std::u16string::npos) {
    Any made_parent = module_lookup_or_make(name.sliced(0, dot));
    parent = Module::cast(made_parent);
    if (!parent) return made_parent;
  }
  Any made = make_module(name, String());
  auto module = Module::cast(made);
  if (!module) return made;
  Module winner = insert_first(name, *module);
  if (parent && winner.same(*module)) parent->addMember(name.sliced(dot + 1), winner);
  return winner;
}

// Registrations first make the host module (when no one else is making it)
// so that they apply at once in the common case.
Any register_member(const pending_registration& item) {
  if (!is_valid_module_name(item.module.view())) return invalid_name(item.module);
  // From the population of a built-in class: once the classes populated
  // with it are complete, as making a module may need any of them (Module
  // first of all) and a module shows its members to other threads.
  if (internal::after_population([item] { report(register_member(item)); })) return {};
  Any status = ensure_host_module(false);
  if (Error::cast(status)) return status;
  if (defer(item)) return {};
  return guarded([&] { return apply(item); });
}

}  // namespace

std::optional<Module> Module::cast(const Any& value) {
  if (!value.as<object_value_instance>()) return std::nullopt;
  if (!raw_class_of(value).isDescendantOf(getClass())) return std::nullopt;
  return Module(value);
}

Class_Generic Module::getClass() {
  static const builtin_class cls(u"Module", [](object_value_class& target) {
    const Type text = string_type();
    class_builder_base()
        .add_entry(entry_doc, "A named collection of functions, classes, properties and sub-modules.")
        .add_entry(entry_field, field_builder("$name", text, "The dotted name."),
                   field_builder("$doc", text, "The documentation."),
                   field_builder("$classes",
                                 Type::of(HashMap_Generic::genericInstance(text, Type::of(Class_Generic::getClass()))),
                                 "The registered classes by name."),
                   field_builder("$functions", Type::of(HashMap_Generic::genericInstance(text, Type::untyped())),
                                 "The registered functions by name."))
        .apply(target);
  });
  return cls.get();
}

namespace {
Any module_field(const Module& module, const field_ident_untyped& ident) {
  const auto* object = module.as<object_value_instance>();
  return object ? object->field(ident) : Any();
}
}  // namespace

String Module::name() const { return String::cast(module_field(*this, ids::module_name)).value_or(String()); }

String Module::doc() const { return String::cast(module_field(*this, ids::module_doc)).value_or(String()); }

void Module::setDoc(const String& doc) const {
  if (const auto* object = as<object_value_instance>()) object->set_field(ids::module_doc, doc);
}

HashMap_Generic Module::classes() const {
  return HashMap_Generic::cast(module_field(*this, ids::module_classes)).value_or(HashMap_Generic());
}

HashMap_Generic Module::functions() const {
  return HashMap_Generic::cast(module_field(*this, ids::module_functions)).value_or(HashMap_Generic());
}

void Module::addMember(const String& name, const Any& value, const String& doc) const {
  add_property(*this, property_ident_untyped::literal(name), Property::constant(value, doc));
}

Any get_module(const String& name) {
  return guarded([&] { return module_lookup_or_make(name); });
}

Any get_module(std::string_view name) { return get_module(String::fromUTF8(name)); }

std::optional<Module> find_module(const String& name) {
  ensure_host_module(true);
  if (auto found = registered(name)) return found;
  make_deferred(&name);
  return registered(name);
}

namespace {
std::vector<Module> listed(bool make_all) {
  ensure_host_module(true);
  if (make_all) make_deferred(nullptr);
  std::vector<Module> result;
  std::lock_guard guard(internal::g_modules_lock);
  result.reserve(internal::g_modules.size());
  for (const auto& entry : internal::g_modules) {
    if (!is_placeholder(entry.second)) result.push_back(entry.second);
  }
  return result;
}

// Null when it cannot be made.
const Module* deferred_placeholder() {
  static const Module* const placeholder = [] {
    const auto module = Module::cast(guarded([] { return make_module(String(u"$deferred"), String()); }));
    const Module* made = module ? new Module(*module) : nullptr;
    g_placeholder.store(made, std::memory_order_release);
    return made;
  }();
  return placeholder;
}
}  // namespace

std::vector<Module> modules() { return listed(true); }

std::vector<Module> made_modules() { return listed(false); }

Any register_deferred_modules(const std::vector<String>& names, std::function<bool()> make) {
  for (const String& name : names) {
    if (!is_valid_module_name(name.view())) return invalid_name(name);
    if (!name.contains(u".")) return Error(String(u"Only a sub-module can be made on first lookup: {}.").arg(name));
  }
  ensure_host_module(true);
  const Module* placeholder = deferred_placeholder();
  if (!placeholder) return Error(String(u"Unable to create the module: $deferred."));
  auto group = std::make_shared<deferred_group>();
  group->make = std::move(make);
  {
    std::lock_guard guard(internal::g_modules_lock);
    for (const String& name : names) {
      // A name registered already keeps its module.
      if (internal::g_modules.try_emplace(name, *placeholder).second) group->names.push_back(name);
    }
  }
  deferred_registry& registry = deferred();
  {
    std::lock_guard guard(registry.lock);
    registry.groups.push_back(std::move(group));
  }
  g_any_deferred.store(true, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_release);
  return {};
}

std::uint64_t modules_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

Any register_module(const Module& module) {
  const String name = module.name();
  if (!is_valid_module_name(name.view())) return invalid_name(name);
  ensure_host_module(true);
  return insert_first(name, module);
}

Any register_function(std::string_view module, std::string_view name, const I_Invokable_Generic& function) {
  return register_member({String::fromUTF8(module), String::fromUTF8(name), function});
}

Any register_property(std::string_view module, std::string_view name, const Property& property) {
  return register_member({String::fromUTF8(module), String::fromUTF8(name), property});
}

Any register_class(std::string_view module, const Class_Generic& cls) {
  return register_member({String::fromUTF8(module), String(), cls});
}

HashMap_Generic globals() {
  static const auto* variables = new HashMap_Generic(Type::of(String::getClass()), Type::untyped());
  return *variables;
}

}  // namespace vesk
