/*
 * Stores and resolves what a class defines: parents, methods, properties, fields, interfaces,
 * finalisers, allocator, natives and generic specialisations. object_value_class keeps each table
 * behind an update(private_, ...) accessor, and every change to methods, properties, fields,
 * parents or definition advances a global generation counter, which definedMethod uses to drop its
 * per-class cache of resolved methods. Class_Generic is the handle that reads these tables; most
 * reads go through the definition, so a specialisation shares its generic definition's members.
 * Member lookups walk own entries first, then parents depth-first in order, while layout and
 * inherited natives are computed once on first use. create prefers an explicit constructor, then
 * an independent init, and otherwise allocates an instance and calls init with it first.
 */
#include "vesk/class.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "vesk/builder.hpp"
#include "vesk/error.hpp"
#include "vesk/ident_lookup.hpp"
#include "vesk/instance.hpp"
#include "vesk/reflection.hpp"
#include "vesk/type.hpp"
#include "vesk/values.hpp"

// Above this layer (see host/README.md): a class declared in a module is
// qualified with the module's name.
#include "vesk/module.hpp"

namespace vesk {
namespace {

// Generation of all class tables together: a change to any class invalidates every class's cached
// method lookups.
std::atomic<std::uint64_t> g_class_tables_generation{0};

// After the change: a reader that sees the new generation sees the change.
void advance_class_tables_generation() noexcept {
  g_class_tables_generation.fetch_add(1, std::memory_order_release);
}

void populate_metaclass(object_value_class& cls) {
  // The metaclass exposes name, qualname and doc as properties; its module entry makes apply
  // register it in the module named vesk.
  class_builder_base()
      .add_entry(entry_doc, "The class of classes.")
      .add_entry(entry_properties,
                 property_builder("name")
                     .assign_getter([](const Class_Generic& self) { return self.name(); })
                     .assign_doc("Name of the class."),
                 property_builder("qualname")
                     .assign_getter([](const Class_Generic& self) { return self.qualname(); })
                     .assign_doc("Dotted name of the class with its module."),
                 property_builder("doc")
                     .assign_getter([](const Class_Generic& self) { return self.doc(); })
                     .assign_doc("Documentation of the class."))
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

}  // namespace

// ---- object_value_class ----------------------------------------------------

object_value_class::object_value_class(String name) : name_(std::move(name)) {}

// A later class may take this one's address: lookups cached for it go.
object_value_class::~object_value_class() { advance_class_tables_generation(); }

// Every class object reports the metaclass from getClass as its raw class.
Class_Generic object_value_class::raw_class() const { return Class_Generic::getClass(); }

void object_value_class::add_parent(const Class_Generic& parent) {
  // A none parent is ignored, and a parent already listed is not added again, so the order of
  // first addition is kept.
  if (parent.is_none()) return;
  parents_.update(private_, [&parent](std::vector<Class_Generic>& parents) {
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  });
  advance_class_tables_generation();
}

void object_value_class::set_definition(const Class_Generic& definition) {
  definition_ = definition;
  advance_class_tables_generation();
}

namespace {

// Sets the entry for `key`, moving an entry it replaces to `replaced`: that
// may hold the last share of a value, whose release runs code that must
// not run while the table is locked.
template <class Table, class Key, class Entry>
void put(Table& table, const Key& key, Entry entry, Entry& replaced) {
  if (auto found = table.find(key); found != table.end()) {
    replaced = std::move(found.value());
    found.value() = std::move(entry);
  } else {
    table.emplace(key, std::move(entry));
  }
}

}  // namespace

void object_value_class::add_method(const method_ident_untyped& ident, Any function, bool abstract,
                                    const object_value_class* owner) {
  method_entry replaced;  // dropped once the table is no longer locked
  methods_.update(private_, [&](method_table& methods) {
    // Without an explicit owner, the class itself is recorded as the member's owner.
    put(methods, ident, method_entry{std::move(function), owner ? owner : this, abstract}, replaced);
  });
  advance_class_tables_generation();
}

void object_value_class::add_property(const property_ident_untyped& ident, Any property, bool abstract,
                                      const object_value_class* owner) {
  property_entry replaced;
  properties_.update(private_, [&](property_table& properties) {
    put(properties, ident, property_entry{std::move(property), owner ? owner : this, abstract}, replaced);
  });
  advance_class_tables_generation();
}

void object_value_class::add_field(const field_ident_untyped& ident, Any type, String doc) {
  field_entry replaced;
  fields_.update(private_, [&](field_table& fields) {
    // The index stored here is 0; definedField fills in the slot from the layout when the field is
    // looked up.
    put(fields, ident, field_entry{std::move(type), std::move(doc), 0}, replaced);
  });
  advance_class_tables_generation();
}

void object_value_class::add_interface(interface_entry entry) {
  interfaces_.update(private_, [&entry](std::vector<interface_entry>& interfaces) {
    for (interface_entry& existing : interfaces) {
      // Recording an interface that is already listed appends the new method and property idents
      // to its existing entry rather than adding a second one.
      if (existing.interface.same(entry.interface)) {
        existing.methods.insert(existing.methods.end(), entry.methods.begin(), entry.methods.end());
        existing.properties.insert(existing.properties.end(), entry.properties.begin(), entry.properties.end());
        return;
      }
    }
    interfaces.push_back(std::move(entry));
  });
}

void object_value_class::add_finaliser(finaliser fn) {
  // An empty finaliser is ignored.
  if (!fn) return;
  finalisers_.update(private_, [&fn](std::vector<finaliser>& finalisers) { finalisers.push_back(std::move(fn)); });
}

void object_value_class::set_type_variables(std::vector<String> names) {
  type_variables_ = std::move(names);
  // Non-empty type variables set trait_generic; an empty list leaves the traits as they are.
  if (!type_variables_.empty()) traits_ |= trait_generic;
}

void object_value_class::set_declaring_context(const Any& context) {
  std::lock_guard guard(context_lock_);
  declaring_context_ = context;
}

// Runs the class's own finalisers, then its parents', each at most once; an exception from one is
// swallowed and the rest still run.
void object_value_class::run_finalisers(const Any& instance) const {
  std::vector<const finaliser*> chain;
  collect_finalisers(chain);
  for (const finaliser* fn : chain) {
    try {
      (*fn)(instance);
    } catch (...) {
      // A finaliser runs during destruction; nothing can take its failure.
    }
  }
}

bool object_value_class::has_finalisers() const {
  std::vector<const finaliser*> chain;
  collect_finalisers(chain);
  return !chain.empty();
}

// Depth-first: own finalisers, then each parent's in order. A finaliser reached through two
// parents is skipped the second time because its address is already in out.
void object_value_class::collect_finalisers(std::vector<const finaliser*>& out) const {
  const object_value_class& def = definition_.is_none() ? *this : definition_.impl();
  for (const finaliser& fn : def.finalisers_.get()) {
    if (std::find(out.begin(), out.end(), &fn) == out.end()) out.push_back(&fn);
  }
  for (const Class_Generic& parent : def.parents_.get()) parent.impl().collect_finalisers(out);
}

// Parents are walked before the class's own fields, so inherited fields take the lower slots: a
// parent with a and b and a class with c give a, b, c, and an ident already present keeps its
// earlier slot.
void object_value_class::collect_fields(std::vector<field_ident_untyped>& out) const {
  const object_value_class& def = definition_.is_none() ? *this : definition_.impl();
  for (const Class_Generic& parent : def.parents_.get()) parent.impl().collect_fields(out);
  for (const auto& [ident, entry] : def.fields_.get()) {
    if (std::find(out.begin(), out.end(), ident) == out.end()) out.push_back(ident);
  }
}

// Linear search of the layout; the position found is the field's slot in an instance.
std::optional<std::size_t> object_value_class::field_slot(const field_ident_untyped& ident) const {
  const std::vector<field_ident_untyped>& fields = layout();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == ident) return i;
  }
  return std::nullopt;
}

const instance_natives& object_value_class::effective_instance_natives() const {
  // Resolved once: the first call fixes the result, and later calls return it through the acquire
  // load without entering call_once.
  if (natives_ready_.load(std::memory_order_acquire)) return resolved_natives_;
  std::call_once(natives_once_, [this] {
    const object_value_class& def = definition_.is_none() ? *this : definition_.impl();
    resolved_natives_ = def.natives_;
    // The class's own hooks win; for each hook still empty, the first parent in order that
    // provides one supplies it.
    for (const Class_Generic& parent : def.parents_.get()) {
      const instance_natives& inherited = parent.impl().effective_instance_natives();
      if (!resolved_natives_.call) resolved_natives_.call = inherited.call;
      if (!resolved_natives_.next) resolved_natives_.next = inherited.next;
      if (!resolved_natives_.at) resolved_natives_.at = inherited.at;
      if (!resolved_natives_.read_integers) resolved_natives_.read_integers = inherited.read_integers;
      if (!resolved_natives_.call_named) resolved_natives_.call_named = inherited.call_named;
    }
    natives_ready_.store(true, std::memory_order_release);
  });
  return resolved_natives_;
}

const std::vector<field_ident_untyped>& object_value_class::layout() const {
  if (!layout_ready_.load(std::memory_order_acquire)) {
    // As with the natives, the first call fixes the layout for the life of the class object.
    std::call_once(layout_once_, [this] {
      collect_fields(layout_);
      layout_ready_.store(true, std::memory_order_release);
    });
  }
  return layout_;
}

instance_allocator object_value_class::effective_allocator() const {
  // The definition's own allocator wins; otherwise the first one found depth-first among the
  // parents, or nullptr when none has one.
  const object_value_class& def = definition_.is_none() ? *this : definition_.impl();
  if (def.allocator_) return def.allocator_;
  for (const Class_Generic& parent : def.parents_.get()) {
    if (instance_allocator found = parent.impl().effective_allocator()) return found;
  }
  return nullptr;
}

// ---- Class_Generic ---------------------------------------------------------

Class_Generic::Class_Generic(const object_value_class* cls) noexcept : Any(cls) {}

std::optional<Class_Generic> Class_Generic::cast(const Any& value) {
  // A value that is not an object, or an object that is not a class, gives nullopt.
  if (value.type() != ObjectType::Object) return std::nullopt;
  if (const object_value_class* cls = value.get()->as_class()) return cls->self();
  return std::nullopt;
}

Class_Generic Class_Generic::getClass() {
  // A static builtin_class, so the metaclass is made and populated on the first request.
  static builtin_class cls(u"Class", populate_metaclass);
  return cls.get();
}

const object_value_class& Class_Generic::impl() const noexcept { return *static_cast<const object_value_class*>(get()); }

String Class_Generic::name() const { return impl().name_; }

// A module prefixes its name; an enclosing class prefixes its own qualname, so B declared in A,
// itself declared in module m, gives m.A.B.
String Class_Generic::qualname() const {
  const Any context = declaring_context();
  if (auto module = Module::cast(context)) return String(module->name().str() + u"." + impl().name_.str());
  if (auto outer = Class_Generic::cast(context)) return String(outer->qualname().str() + u"." + impl().name_.str());
  return impl().name_;
}

String Class_Generic::doc() const {
  const object_value_class& self = impl();
  // An empty doc falls back to the definition's doc.
  if (self.doc_.isEmpty() && !self.definition_.is_none()) return self.definition_.doc();
  return self.doc_;
}

std::uint64_t Class_Generic::traits() const {
  const object_value_class& self = impl();
  // A specialisation's traits combine its own bits with its definition's.
  return self.traits_ | (self.definition_.is_none() ? 0 : self.definition_.impl().traits_);
}

Any Class_Generic::declaring_context() const {
  const object_value_class& self = impl();
  Any context;
  {
    // The context is copied under the lock; a specialisation with no context of its own takes its
    // generic definition's.
    std::lock_guard guard(self.context_lock_);
    context = self.declaring_context_;
  }
  if (context.is_none() && !self.generic_definition_.is_none()) return self.generic_definition_.declaring_context();
  return context;
}

void Class_Generic::set_declaring_context(const Any& context) const {
  const_cast<object_value_class&>(impl()).set_declaring_context(context);
}

Class_Generic Class_Generic::origin() const {
  const object_value_class& self = impl();
  return self.origin_.is_none() ? *this : self.origin_;
}

bool Class_Generic::hasOrigin() const { return !impl().origin_.is_none(); }

Class_Generic Class_Generic::definition() const {
  const object_value_class& self = impl();
  return self.definition_.is_none() ? *this : self.definition_;
}

std::vector<Class_Generic> Class_Generic::parents() const { return definition().impl().parents_.get(); }

// Answers whether this class is other or one of its ancestors; any_class() counts as an ancestor
// of every class.
bool Class_Generic::isAncestor(const Class_Generic& other) const {
  if (other.is_none()) return false;
  if (same(other)) return true;
  const object_value_class& self = impl();
  // A specialisation stands for its definition here: type arguments are not
  // checked against each other.
  if (!self.generic_definition_.is_none()) return self.generic_definition_.isAncestor(other);
  if (same(any_class())) return true;
  // Depth-first over other's parents and generic definitions; seen holds class objects already
  // expanded, so a base shared by two paths, or a cycle, is walked once.
  std::vector<Class_Generic> pending{other};
  std::vector<const object_value*> seen;
  while (!pending.empty()) {
    Class_Generic current = std::move(pending.back());
    pending.pop_back();
    if (current.same(*this)) return true;
    if (std::find(seen.begin(), seen.end(), current.get()) != seen.end()) continue;
    seen.push_back(current.get());
    const object_value_class& impl = current.impl();
    if (!impl.generic_definition_.is_none()) pending.push_back(impl.generic_definition_);
    const object_value_class& def = impl.definition_.is_none() ? impl : impl.definition_.impl();
    for (const Class_Generic& parent : def.parents_.get()) pending.push_back(parent);
  }
  return false;
}

const method_table& Class_Generic::methods() const { return definition().impl().methods_.get(); }
const property_table& Class_Generic::properties() const { return definition().impl().properties_.get(); }
const field_table& Class_Generic::fields() const { return definition().impl().fields_.get(); }
const std::vector<interface_entry>& Class_Generic::interfaces() const { return definition().impl().interfaces_.get(); }

// Resolved once per class and generation of the class tables; the walk
// goes over the class objects without taking shares of them.
std::optional<I_Invokable_Generic> Class_Generic::definedMethod(const method_ident_untyped& ident) const {
  // The cache lives on the definition class and is keyed by the ident's data pointer; an entry is
  // valid only for the generation in which it was stored.
  const object_value_class& def = impl().definition_.is_none() ? impl() : impl().definition_.impl();
  // The generation is read before the walk, so a change made during the walk leaves the result
  // tagged with the older generation, and the next call discards it.
  const std::uint64_t generation = class_tables_generation();
  {
    std::lock_guard guard(def.resolved_lock_);
    if (def.resolved_generation_ == generation) {
      // An empty result is cached too, so a missing method is not searched for again within the
      // same generation.
      if (auto found = def.resolved_methods_.find(ident.data()); found != def.resolved_methods_.end()) {
        return I_Invokable_Generic::cast(found->second);
      }
    }
  }
  // The class's own entry, else the first of its bases' entries; a base
  // that implements the method wins over an interface met earlier that only
  // declares it.
  auto find = [&ident](const object_value_class& cls, const auto& find_in) -> const method_entry* {
    const object_value_class& own = cls.definition_.is_none() ? cls : cls.definition_.impl();
    const method_table& methods = own.methods_.get();
    if (auto found = methods.find(ident); found != methods.end()) return &found->second;
    const method_entry* declared = nullptr;
    for (const Class_Generic& parent : own.parents_.get()) {
      const method_entry* entry = find_in(parent.impl(), find_in);
      if (!entry) continue;
      if (!entry->abstract) return entry;
      if (!declared) declared = entry;
    }
    return declared;
  };
  const method_entry* entry = find(def, find);
  Any function = entry ? entry->function : Any();
  std::unordered_map<const void*, Any> stale;  // released outside the lock
  {
    std::lock_guard guard(def.resolved_lock_);
    // A new generation clears the whole cache before the new result is stored; the old entries are
    // released after the lock is dropped.
    if (def.resolved_generation_ != generation) {
      stale.swap(def.resolved_methods_);
      def.resolved_generation_ = generation;
    }
    // Unlisted idents are never cached, so they are resolved by a full walk on every call.
    if (!detail::is_unlisted(ident.data())) def.resolved_methods_.emplace(ident.data(), function);
  }
  return I_Invokable_Generic::cast(function);
}

std::optional<Property> Class_Generic::definedProperty(const property_ident_untyped& ident) const {
  // No cache and no preference for implementations: the first entry found, own before parents
  // depth-first, is returned, and one that does not cast to Property gives nullopt.
  auto find = [&ident](const object_value_class& cls, const auto& find_in) -> std::optional<Property> {
    const object_value_class& def = cls.definition_.is_none() ? cls : cls.definition_.impl();
    const property_table& properties = def.properties_.get();
    if (auto found = properties.find(ident); found != properties.end()) {
      return Property::cast(found->second.property);
    }
    for (const Class_Generic& parent : def.parents_.get()) {
      if (auto property = find_in(parent.impl(), find_in)) return property;
    }
    return std::nullopt;
  };
  return find(impl(), find);
}

std::optional<field_entry> Class_Generic::definedField(const field_ident_untyped& ident) const {
  const object_value_class& def = definition().impl();
  const field_table& fields = def.fields_.get();
  if (auto found = fields.find(ident); found != fields.end()) {
    field_entry entry = found->second;
    // The slot comes from this class's own layout, which holds every field of the definition and
    // of its parents, so the dereference finds the ident.
    entry.index = *impl().field_slot(ident);
    return entry;
  }
  for (const Class_Generic& parent : def.parents_.get()) {
    if (auto field = parent.definedField(ident)) {
      field->index = *impl().field_slot(ident);
      return field;
    }
  }
  return std::nullopt;
}

namespace {

// Members by name, own before inherited; the first occurrence of a name
// wins, so an override hides what it overrides.
template <class Entry, class Table, class Get>
void collect_members(const Class_Generic& cls, Get table_of, tsl::ordered_map<String, Entry>& out,
                     std::vector<const object_value*>& seen) {
  // The seen list holds definition classes, so a base reached through two parents contributes only
  // once.
  const Class_Generic def = cls.definition();
  if (std::find(seen.begin(), seen.end(), def.get()) != seen.end()) return;
  seen.push_back(def.get());
  const Table& table = table_of(def);
  for (const auto& [ident, entry] : table) {
    // try_emplace keeps the first entry for a name, so an own member hides a parent's member of
    // the same name.
    out.try_emplace(ident.name(), entry);
  }
  for (const Class_Generic& parent : def.parents()) collect_members<Entry, Table>(parent, table_of, out, seen);
}

}  // namespace

tsl::ordered_map<String, I_Invokable_Generic> Class_Generic::definedMethods() const {
  tsl::ordered_map<String, method_entry> all;
  std::vector<const object_value*> seen;
  collect_members<method_entry, method_table>(
      *this, [](const Class_Generic& c) -> const method_table& { return c.methods(); }, all, seen);
  tsl::ordered_map<String, I_Invokable_Generic> result;
  for (const auto& [name, entry] : all) {
    // Abstract entries are skipped after they hide inherited ones: a class that declares foo
    // abstract over a parent's implementation lists foo here in neither form, and only among the
    // abstract methods.
    if (entry.abstract) continue;
    if (auto function = I_Invokable_Generic::cast(entry.function)) result.emplace(name, *function);
  }
  return result;
}

tsl::ordered_map<String, I_Invokable_Generic> Class_Generic::definedAbstractMethods() const {
  tsl::ordered_map<String, method_entry> all;
  std::vector<const object_value*> seen;
  collect_members<method_entry, method_table>(
      *this, [](const Class_Generic& c) -> const method_table& { return c.methods(); }, all, seen);
  tsl::ordered_map<String, I_Invokable_Generic> result;
  for (const auto& [name, entry] : all) {
    if (!entry.abstract) continue;
    if (auto function = I_Invokable_Generic::cast(entry.function)) result.emplace(name, *function);
  }
  return result;
}

tsl::ordered_map<String, Property> Class_Generic::definedProperties() const {
  tsl::ordered_map<String, property_entry> all;
  std::vector<const object_value*> seen;
  collect_members<property_entry, property_table>(
      *this, [](const Class_Generic& c) -> const property_table& { return c.properties(); }, all, seen);
  tsl::ordered_map<String, Property> result;
  for (const auto& [name, entry] : all) {
    // As with methods, an abstract property still hides an inherited one of the same name.
    if (entry.abstract) continue;
    if (auto property = Property::cast(entry.property)) result.emplace(name, *property);
  }
  return result;
}

tsl::ordered_map<String, Property> Class_Generic::definedAbstractProperties() const {
  tsl::ordered_map<String, property_entry> all;
  std::vector<const object_value*> seen;
  collect_members<property_entry, property_table>(
      *this, [](const Class_Generic& c) -> const property_table& { return c.properties(); }, all, seen);
  tsl::ordered_map<String, Property> result;
  for (const auto& [name, entry] : all) {
    if (!entry.abstract) continue;
    if (auto property = Property::cast(entry.property)) result.emplace(name, *property);
  }
  return result;
}

std::vector<field_ident_untyped> Class_Generic::fields_idents() const { return impl().layout(); }

std::size_t Class_Generic::field_count() const { return impl().layout().size(); }

bool Class_Generic::implements(const Class_Generic& interface) const { return interface.isAncestor(*this); }

bool Class_Generic::isGenericDefinition() const { return !impl().type_variables_.empty(); }

bool Class_Generic::isSpecialisation() const { return !impl().generic_definition_.is_none(); }

Class_Generic Class_Generic::genericDefinition() const { return impl().generic_definition_; }

std::vector<Type> Class_Generic::parameters() const {
  std::vector<Type> result;
  for (const Any& argument : impl().type_arguments_) {
    if (auto type = Type::cast(argument)) result.push_back(*type);
  }
  return result;
}

Class_Generic Class_Generic::genericInstance(const std::vector<Type>& arguments) const {
  // Specialising a specialisation starts again from its generic definition.
  const Class_Generic def = isSpecialisation() ? genericDefinition() : *this;
  const object_value_class& impl = def.impl();
  std::lock_guard guard(impl.specialisations_lock_);
  for (const auto& [key, cls] : impl.specialisations_) {
    // Under the lock, an existing specialisation whose type arguments all compare equal is
    // returned, so equal arguments always yield the same class object.
    if (key.size() != arguments.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < key.size() && equal; ++i) equal = *Type::cast(key[i]) == arguments[i];
    if (equal) return cls;
  }
  auto* specialised = new object_value_class(impl.name_);
  Class_Generic result(specialised);
  // The new class uses the definition for its members and the generic definition for qualname
  // context and ancestry; it is cached before the lock is released.
  specialised->generic_definition_ = def;
  specialised->definition_ = def;
  specialised->type_arguments_.assign(arguments.begin(), arguments.end());
  impl.specialisations_.emplace_back(std::vector<Any>(arguments.begin(), arguments.end()), result);
  return result;
}

Any Class_Generic::allocateInstance() const {
  // An interface cannot be instantiated, and asking gives an Error.
  if (hasTrait(trait_interface)) {
    return Error(String(u"Unable to create an instance of the interface {}.").arg(qualname()));
  }
  // A custom allocator found on the class or an ancestor replaces the default instance creation.
  if (instance_allocator allocator = impl().effective_allocator()) return allocator(*this);
  return object_value_instance::create(*this);
}

Any Class_Generic::create(const std::vector<Any>& arguments) const {
  // Order: an explicit constructor that casts to an invokable, then an independent init called
  // with the arguments as given, then allocation followed by a dependent init.
  if (!impl().constructor_.is_none()) {
    if (auto constructor = I_Invokable_Generic::cast(impl().constructor_)) return constructor->invokeWith(arguments);
  }
  const std::optional<I_Invokable_Generic> init = definedMethod(ids::init_);
  if (init && init->isIndependent()) return init->invokeWith(arguments);
  Any instance = allocateInstance();
  // An instance of an error class is an Error too; only another class's
  // Error is a failure to allocate.
  if (Error::cast(instance) && !raw_class_of(instance).same(*this)) return instance;
  if (!init) {
    // With no init, the class accepts only an empty argument list.
    if (!arguments.empty()) {
      return Error(String(u"The class {} takes no constructor arguments.").arg(qualname()));
    }
    return instance;
  }
  std::vector<Any> with_self;
  with_self.reserve(arguments.size() + 1);
  with_self.push_back(instance);
  with_self.insert(with_self.end(), arguments.begin(), arguments.end());
  // init is called with the new instance prepended; a none result yields the instance, and any
  // other result, an Error for example, is returned in its place.
  Any result = init->invokeWith(with_self);
  if (result.is_none()) return instance;
  return result;
}

Any Class_Generic::constructor() const { return impl().constructor_; }

void Class_Generic::add_class_property_unsafe(const property_ident_untyped& ident, const Property& property) const {
  // These writers modify a shared class object through const_cast: members, parents and finalisers
  // go to the definition, while the constructor and doc go to this class itself.
  const_cast<object_value_class&>(definition().impl()).add_property(ident, property);
}

void Class_Generic::add_class_method_unsafe(const method_ident_untyped& ident, const Any& function) const {
  const_cast<object_value_class&>(definition().impl()).add_method(ident, function);
}

void Class_Generic::add_parent_unsafe(const Class_Generic& parent) const {
  const_cast<object_value_class&>(definition().impl()).add_parent(parent);
}

void Class_Generic::set_constructor_unsafe(const Any& function) const {
  const_cast<object_value_class&>(impl()).set_constructor(function);
}

void Class_Generic::set_doc_unsafe(const String& doc) const { const_cast<object_value_class&>(impl()).set_doc(doc); }

void Class_Generic::add_finaliser_unsafe(finaliser fn) const {
  const_cast<object_value_class&>(definition().impl()).add_finaliser(std::move(fn));
}

// ---- class_of ----------------------------------------------------------------

std::uint64_t class_tables_generation() noexcept {
  return g_class_tables_generation.load(std::memory_order_acquire);
}

Class_Generic raw_class_of(const Any& value) {
  // A none value reports None's class.
  if (value.is_none()) return None::getClass();
  return value.get()->raw_class();
}

Class_Generic class_of(const Any& value) {
  // A class is described by its own tables: it has no class of its own.
  if (auto cls = Class_Generic::cast(value)) return *cls;
  // Lazy values, weak references and externals report the class of the value they wrap.
  switch (value.type()) {
    case ObjectType::Lazy:
    case ObjectType::WeakReference:
    case ObjectType::External:
      return raw_class_of(internal::unwrap(value));
    default:
      return raw_class_of(value);
  }
}

}  // namespace vesk
