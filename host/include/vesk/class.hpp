// Classes: the reflective description every host value points to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "vesk/identifiers.hpp"
#include "vesk/object.hpp"
#include "vesk/published.hpp"
#include "vesk/spinlock.hpp"
#include "vesk/string.hpp"

namespace vesk {

class object_value_class;
class object_value_instance;
class Type;
class Property;
class I_Invokable_Generic;

// Bits of a class's trait word.
inline constexpr std::uint64_t trait_interface = 0x1;
inline constexpr std::uint64_t trait_abstract = 0x2;
inline constexpr std::uint64_t trait_generic = 0x4;
inline constexpr std::uint64_t trait_value = 0x8;  // instances are immutable values
inline constexpr std::uint64_t trait_exception = 0x10;
inline constexpr std::uint64_t trait_dynamic = 0x20;  // members may be attached at run time
inline constexpr std::uint64_t trait_callable = 0x200;
inline constexpr std::uint64_t trait_mapping = 0x1000;
inline constexpr std::uint64_t trait_sequence = 0x40000;
inline constexpr std::uint64_t trait_keyed = 0x80000;
// The class's dynamic-member protocol (__method__, __property__) only adds
// members its tables lack, so lookups try the tables first.
inline constexpr std::uint64_t trait_protocol_after_tables = 0x100000;

struct method_entry {
  Any function;  // an invokable; None for an abstract member without body
  const object_value_class* owner = nullptr;
  bool abstract = false;
};

struct property_entry {
  Any property;  // a Property
  const object_value_class* owner = nullptr;
  bool abstract = false;
};

struct field_entry {
  Any type;  // a Type
  String doc;
  std::size_t index = 0;
};

struct interface_entry {
  Any interface;  // the interface class (possibly a specialisation)
  std::vector<method_ident_untyped> methods;
  std::vector<property_ident_untyped> properties;
};

using method_table = tsl::ordered_map<method_ident_untyped, method_entry, ident_hash>;
using property_table = tsl::ordered_map<property_ident_untyped, property_entry, ident_hash>;
using field_table = tsl::ordered_map<field_ident_untyped, field_entry, ident_hash>;

// Makes the instances of a class; inherited from the first parent that has
// one, so that subclasses of native value classes make native values.
using instance_allocator = Any (*)(const Class_Generic& cls);
// Native bodies for the hottest operations on a class's instances, used in
// place of looking up and invoking the interface methods that the class
// also defines for reflection. Each may be null.
struct instance_natives {
  Any (*call)(const Any& self, std::span<const Any> arguments) = nullptr;  // as I_Invokable's invoke
  Any (*next)(const Any& self) = nullptr;                                  // as I_Iterator's next
  Any (*at)(const Any& self, std::int64_t index) = nullptr;                // as I_Sequence's at
  // As I_Sequence's readIntegers.
  Any (*read_integers)(const Any& self, std::vector<std::int64_t>& out) = nullptr;
  // A call by names that the instance binds itself (positional values
  // first), for callables whose parameters the signature cannot describe.
  Any (*call_named)(const Any& self, std::span<const Any> positional,
                    std::span<const std::pair<String, Any>> named) = nullptr;
};
using finaliser = std::function<void(const Any& instance)>;

// Handle to a class object. Member tables are filled while the class is
// defined; members added later (the add_*_unsafe mutators) replace whole
// tables, so readers on other threads see each table before or after an
// addition. The other *_unsafe setters must not race with readers.
class Class_Generic : public Any {
 public:
  Class_Generic() = default;
  static std::optional<Class_Generic> cast(const Any& value);
  // The metaclass, the class of every class object.
  static Class_Generic getClass();

  const object_value_class& impl() const noexcept;

  String name() const;
  // Dotted path: the declaring module's name, then the name.
  String qualname() const;
  String doc() const;
  std::uint64_t traits() const;
  bool hasTrait(std::uint64_t trait) const { return (traits() & trait) == trait; }

  Any declaring_context() const;
  void set_declaring_context(const Any& context) const;
  // Linked classes; a class without links is its own origin and definition.
  Class_Generic origin() const;
  Class_Generic definition() const;
  bool hasOrigin() const;

  std::vector<Class_Generic> parents() const;
  // True when this class is `other` or one of its ancestors. A generic
  // definition is an ancestor of each of its specialisations.
  bool isAncestor(const Class_Generic& other) const;
  bool isDescendantOf(const Class_Generic& ancestor) const { return ancestor.isAncestor(*this); }
  bool is(const Class_Generic& other) const noexcept { return same(other); }

  // Own tables of the definition class, in definition order: the tables as
  // they are now, unchanged by later additions.
  const method_table& methods() const;
  const property_table& properties() const;
  const field_table& fields() const;
  const std::vector<interface_entry>& interfaces() const;

  // Lookups through the hierarchy: own table first, then the parents in
  // order. Abstract members count.
  std::optional<I_Invokable_Generic> definedMethod(const method_ident_untyped& ident) const;
  std::optional<Property> definedProperty(const property_ident_untyped& ident) const;
  std::optional<field_entry> definedField(const field_ident_untyped& ident) const;
  // Everything visible, own members before inherited ones.
  tsl::ordered_map<String, I_Invokable_Generic> definedMethods() const;
  tsl::ordered_map<String, I_Invokable_Generic> definedAbstractMethods() const;
  tsl::ordered_map<String, Property> definedProperties() const;
  tsl::ordered_map<String, Property> definedAbstractProperties() const;
  // Fields of instances, parents' first, in slot order.
  std::vector<field_ident_untyped> fields_idents() const;
  std::size_t field_count() const;

  bool implements(const Class_Generic& interface) const;

  // Generic definitions and their specialisations.
  bool isGenericDefinition() const;
  bool isSpecialisation() const;
  Class_Generic genericDefinition() const;  // None when not a specialisation
  std::vector<Type> parameters() const;     // type arguments of a specialisation
  // The specialisation for these arguments, made once and cached.
  Class_Generic genericInstance(const std::vector<Type>& arguments) const;

  // A new instance with every field None, without running a constructor.
  Any allocateInstance() const;
  // Invokes the constructor with positional arguments: the instance or an
  // Error.
  Any create(const std::vector<Any>& arguments = {}) const;
  Any constructor() const;  // the explicit constructor invokable, or None

  void add_class_property_unsafe(const property_ident_untyped& ident, const Property& property) const;
  void add_class_method_unsafe(const method_ident_untyped& ident, const Any& function) const;
  void add_parent_unsafe(const Class_Generic& parent) const;
  void set_constructor_unsafe(const Any& function) const;
  void set_doc_unsafe(const String& doc) const;
  void add_finaliser_unsafe(finaliser fn) const;

  friend bool operator==(const Class_Generic& a, const Class_Generic& b) noexcept { return a.same(b); }

 private:
  friend class object_value_class;
  explicit Class_Generic(const object_value_class* cls) noexcept;
};

// The class object itself. Derive from it for classes whose construction or
// lifetime needs native state (such as a foreign type they stand for).
class object_value_class : public object_value {
 public:
  explicit object_value_class(String name);
  ~object_value_class() override;

  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override;
  const object_value_class* as_class() const noexcept override { return this; }
  Class_Generic self() const noexcept { return Class_Generic(this); }

  // Definition-time setters; used by the class builder and by native code.
  void set_doc(String doc) { doc_ = std::move(doc); }
  void set_traits(std::uint64_t traits) { traits_ = traits; }
  void add_parent(const Class_Generic& parent);
  void set_origin(const Class_Generic& origin) { origin_ = origin; }
  void set_definition(const Class_Generic& definition);
  void add_method(const method_ident_untyped& ident, Any function, bool abstract = false,
                  const object_value_class* owner = nullptr);
  void add_property(const property_ident_untyped& ident, Any property, bool abstract = false,
                    const object_value_class* owner = nullptr);
  void add_field(const field_ident_untyped& ident, Any type, String doc);
  void add_interface(interface_entry entry);
  void add_finaliser(finaliser fn);
  void set_allocator(instance_allocator allocator) { allocator_ = allocator; }
  void set_instance_natives(instance_natives natives) { natives_ = natives; }
  // While true, the class is reachable from this thread only (being made
  // by a builder or populated as a built-in class).
  void set_private(bool is_private) noexcept { private_ = is_private; }
  // Each native body from this class or its nearest ancestor that has one;
  // resolved on first use (classes are complete by then).
  const instance_natives& effective_instance_natives() const;
  void set_constructor(Any function) { constructor_ = std::move(function); }
  void set_type_variables(std::vector<String> names);
  void set_declaring_context(const Any& context);
  void add_example(String language, String text) { examples_.emplace_back(std::move(language), std::move(text)); }
  const std::vector<std::pair<String, String>>& examples() const noexcept { return examples_; }

 protected:
  // Runs the finalisers of this class and its ancestors, most derived first.
  void run_finalisers(const Any& instance) const;
  bool has_finalisers() const;  // here or in an ancestor

 private:
  friend class Class_Generic;
  friend class object_value_instance;

  void collect_fields(std::vector<field_ident_untyped>& out) const;
  std::optional<std::size_t> field_slot(const field_ident_untyped& ident) const;
  void collect_finalisers(std::vector<const finaliser*>& out) const;
  instance_allocator effective_allocator() const;

  String name_;
  String doc_;
  std::uint64_t traits_ = 0;
  mutable spinlock context_lock_;
  Any declaring_context_;
  Class_Generic origin_;
  Class_Generic definition_;
  // Member tables, read without a lock; see published.hpp.
  published<std::vector<Class_Generic>> parents_;
  published<method_table> methods_;
  published<property_table> properties_;
  published<field_table> fields_;  // own fields; slots follow the parents' fields
  published<std::vector<interface_entry>> interfaces_;
  published<std::vector<finaliser>> finalisers_;
  // Set while only the thread defining the class can reach it: its tables
  // are then changed in place. Cleared before the class is shared.
  bool private_ = false;
  std::vector<std::pair<String, String>> examples_;
  instance_allocator allocator_ = nullptr;
  instance_natives natives_;
  mutable std::once_flag natives_once_;
  mutable std::atomic<bool> natives_ready_{false};  // read first: hot paths ask for every instance
  mutable instance_natives resolved_natives_;
  Any constructor_;

  // Generic definition: the names of its type variables and the cache of
  // its specialisations. Specialisation: the definition and its arguments.
  std::vector<String> type_variables_;
  mutable std::mutex specialisations_lock_;
  mutable std::vector<std::pair<std::vector<Any>, Class_Generic>> specialisations_;
  Class_Generic generic_definition_;
  std::vector<Any> type_arguments_;

  // Methods resolved through the ancestry (None: not found), valid for one
  // generation of the class tables.
  mutable spinlock resolved_lock_;
  mutable std::uint64_t resolved_generation_ = 0;
  mutable std::unordered_map<const void*, Any> resolved_methods_;

  // Field layout, computed on first use (classes are complete by then).
  // Every field access reads it: the flag spares them std::call_once.
  const std::vector<field_ident_untyped>& layout() const;
  mutable std::once_flag layout_once_;
  mutable std::atomic<bool> layout_ready_{false};
  mutable std::vector<field_ident_untyped> layout_;
};

// A class of the runtime, made on first request: the class object is created
// bare, then populated. Population may request other built-in classes, and
// requests for this one while it is being populated on the same thread get
// the bare object; other threads wait until it is complete. Classes made
// by nested populations are published together when the outermost one
// ends, so no other thread can reach a class still being populated.
class builtin_class {
 public:
  using populate_fn = void (*)(object_value_class& cls);
  builtin_class(std::u16string_view name, populate_fn populate) noexcept : name_(name), populate_(populate) {}
  Class_Generic get() const;

 private:
  std::u16string_view name_;
  populate_fn populate_;
  mutable std::atomic<const object_value_class*> ready_{nullptr};
  mutable const object_value_class* bare_ = nullptr;  // guarded by the population lock
};

namespace internal {
// When this thread is populating built-in classes, keeps `then` for when
// the classes are complete (before they are published) and returns true;
// otherwise returns false. Module registrations from populations wait so.
bool after_population(std::function<void()> then);
}  // namespace internal

// The class that describes a value's members: instances report their class,
// a class describes itself; lazy values, weak references and external
// values are resolved first.
Class_Generic class_of(const Any& value);
// The class of the very value given, without resolving indirections.
Class_Generic raw_class_of(const Any& value);

// Advances whenever a class's member tables, parents or definition change
// and whenever a class goes away: caches of member lookups compare it.
std::uint64_t class_tables_generation() noexcept;

}  // namespace vesk
