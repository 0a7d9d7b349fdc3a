/*
 * Implements Property values: a hidden object holds a getter, an optional setter, documentation
 * and an independence flag, and the Property handle reads and calls them. The builtin Property
 * class exposes those parts as properties of its own. get calls the getter with the owner as its
 * only argument, or with no argument when the property is independent. set passes the owner and
 * the new value to the setter.
 */
#include "vesk/property.hpp"

#include "vesk/builder.hpp"
#include "vesk/error.hpp"

namespace vesk {
namespace {

class object_value_property final : public object_value {
 public:
  object_value_property(Any getter, Any setter, String doc, bool independent)
      : getter_(std::move(getter)), setter_(std::move(setter)), doc_(std::move(doc)), independent_(independent) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Property::getClass(); }
  // The getter and setter are reported to the visitor in that order; a nonzero result from the
  // getter's visit stops the walk.
  int visit_children(child_visitor visit, void* context) const noexcept override {
    if (const int result = visit(getter_.get(), context)) return result;
    return visit(setter_.get(), context);
  }

  Any getter_;
  Any setter_;
  String doc_;
  bool independent_;
};

// An unchecked cast, used only on handles that hold a property object, as every Property does.
const object_value_property& impl_of(const Any& value) { return *static_cast<const object_value_property*>(value.get()); }

void populate_property_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "A property: getter, optional setter and documentation.")
      .add_entry(entry_properties,
                 property_builder("doc").assign_getter([](const Property& self) { return self.doc(); }),
                 property_builder("getter").assign_getter([](const Property& self) { return self.getter(); }),
                 property_builder("setter").assign_getter([](const Property& self) { return self.setter(); }),
                 property_builder("independent").assign_getter([](const Property& self) {
                   return self.isIndependent();
                 }))
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

}  // namespace

Property::Property(Any getter, Any setter, String doc, bool independent)
    : Any(new object_value_property(std::move(getter), std::move(setter), std::move(doc), independent)) {}

Property Property::constant(Any value, String doc) {
  // The value function ignores its arguments and answers the value; being independent, the getter
  // is called with no arguments.
  return Property(make_value_function(std::move(value)), {}, std::move(doc), true);
}

std::optional<Property> Property::cast(const Any& value) {
  // Only values backed by a property object are accepted.
  if (value.as<object_value_property>()) return Property(value, 0);
  return std::nullopt;
}

Class_Generic Property::getClass() {
  static builtin_class cls(u"Property", populate_property_class);
  return cls.get();
}

Any Property::getter() const { return impl_of(*this).getter_; }
Any Property::setter() const { return impl_of(*this).setter_; }
String Property::doc() const { return impl_of(*this).doc_; }
bool Property::isIndependent() const { return impl_of(*this).independent_; }

Type Property::type() const {
  // The property's type is the getter's result type; a getter that is not invokable gives untyped.
  if (auto getter = I_Invokable_Generic::cast(impl_of(*this).getter_)) return getter->resultType();
  return Type::untyped();
}

Any Property::get(const Any& self) const {
  auto getter = I_Invokable_Generic::cast(impl_of(*this).getter_);
  if (!getter) return Error(String(u"The property has no getter."));
  // Independent getters take no arguments; the others take the owner as their single argument.
  if (isIndependent()) return getter->invokeWith(std::span<const Any>());
  return getter->invokeWith(std::span<const Any>(&self, 1));
}

Any Property::set(const Any& self, const Any& value) const {
  auto setter = I_Invokable_Generic::cast(impl_of(*this).setter_);
  if (!setter) return Error(String(u"The property is read-only."));
  // The setter always receives the owner and the value, whatever the independence flag says.
  return setter->invokeWith({self, value});
}

}  // namespace vesk
