#include "wrapper/property_cache.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "bridge/conversion.hpp"
#include "entry/python_activity.hpp"
#include "wrapper/attribute_names.hpp"
#include "wrapper/bound_methods.hpp"

namespace vesk::python {
namespace {

// One resolved (class, name) pair. The pointers hold no shares: the class
// tables own the getter, and an entry is used only while no class has
// changed since it was made (a class going away counts as a change).
struct entry {
  const object_value* cls = nullptr;
  PyObject* name = nullptr;
  std::uint64_t generation = 0;
  // Null when the general lookup must answer: members answered at run time
  // (__property__), Python's own names, no such class property or no getter.
  const object_value* getter = nullptr;
  const detail::ident_data* ident = nullptr;
  bool independent = false;
  // A getter that answers one field: its slot in the instances, read
  // without calling the getter.
  bool reads_field = false;
  std::size_t field_slot = 0;
};

// Direct-mapped, like the interpreter's own type attribute cache: a pair
// that lands on a taken slot replaces the entry there.
constexpr unsigned slot_bits = 10;
constinit std::array<entry, std::size_t{1} << slot_bits> g_entries{};  // guarded by the interpreter lock

std::size_t slot_of(const object_value* cls, PyObject* name) noexcept {
  const auto mixed = (reinterpret_cast<std::uintptr_t>(cls) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3)) *
                     std::uint64_t{0x9E3779B97F4A7C15};
  return static_cast<std::size_t>(mixed >> (64 - slot_bits));
}

entry resolve(const Class_Generic& cls, PyObject* name, std::uint64_t generation) {
  entry resolved{cls.get(), name, generation};
  const auto attribute = attribute_name_of(name);
  if (!attribute) {
    clear_python_error();  // the general lookup raises it again
    return resolved;
  }
  if (attribute->size == 0 || attribute->utf8[0] == '_') return resolved;
  if (cls.definedMethod(ids::property_)) return resolved;
  // Maps answer Python's keys(), values() and items() in the general lookup.
  if (I_Map_Generic::getClass().isAncestor(cls)) return resolved;
  const auto property = cls.definedProperty(attribute->property());
  if (!property) return resolved;
  const Any getter = property->getter();
  if (!I_Invokable_Generic::cast(getter)) return resolved;
  resolved.getter = getter.get();
  resolved.ident = attribute->ident;
  resolved.independent = property->isIndependent();
  if (getter.type() == ObjectType::Function && !resolved.independent) {
    if (const field_ident_untyped* field = static_cast<const object_value_function*>(getter.get())->read_field()) {
      if (auto defined = cls.definedField(*field)) {
        resolved.reads_field = true;
        resolved.field_slot = defined->index;
      }
    }
  }
  return resolved;
}

// The field's value as the getter would answer it. Scalars are copied out
// under the instance's lock, so the read takes no share of them; other
// values are shared and converted after it. Nothing when the instance has
// no such slot (made before its class gained the field).
std::optional<PyObject*> read_field(const object_value_instance& instance, std::size_t field_slot) {
  ObjectType kind = ObjectType::None;
  scalar_value scalar{};
  Any other;
  const bool found = instance.read_field_slot(field_slot, [&](const Any& field) {
    kind = field.type();
    switch (kind) {
      case ObjectType::Integer:
        scalar.integer = static_cast<const object_value_integer*>(field.get())->value();
        break;
      case ObjectType::Float:
        scalar.real = static_cast<const object_value_float*>(field.get())->value();
        break;
      default:
        other = field;
        break;
    }
  });
  if (!found) return std::nullopt;
  switch (kind) {
    case ObjectType::Integer:
      return PyLong_FromLongLong(scalar.integer);
    case ObjectType::Float:
      return PyFloat_FromDouble(scalar.real);
    default:
      return to_python(other);
  }
}

}  // namespace

std::optional<PyObject*> read_cached_member(PyObject* self, const Any& value, PyObject* name) {
  if (value.type() != ObjectType::Object || !is_lasting_name(name)) return std::nullopt;
  const object_value_instance* instance = value.get()->as_instance();
  if (!instance || instance->is_error()) return std::nullopt;
  const Class_Generic& cls = instance->instance_class();
  const std::uint64_t generation = class_tables_generation();
  entry& slot = g_entries[slot_of(cls.get(), name)];
  if (slot.cls != cls.get() || slot.name != name || slot.generation != generation) {
    slot = resolve(cls, name, generation);
  }
  if (!slot.getter) return read_cached_method(self, *instance, name, generation);
  // Members attached to the object itself come first.
  if (instance->may_have_own_properties() &&
      !instance->own_property(property_ident_untyped::from_interned(slot.ident)).is_none()) {
    return std::nullopt;
  }
  if (slot.reads_field) {
    if (auto read = read_field(*instance, slot.field_slot)) return read;
  }
  // A share for the call, which may run code that changes classes.
  const Any getter(slot.getter);
  const std::span<const Any> arguments = slot.independent ? std::span<const Any>() : std::span<const Any>(&value, 1);
  return to_python(I_Invokable_Generic::invoke(getter, arguments));
}

}  // namespace vesk::python
