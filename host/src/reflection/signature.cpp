/*
 * Implements Parameter and Signature as handles over immutable private payload objects, and
 * registers the classes that expose them to scripts as read-only properties. A Signature holds a
 * result type, an ordered list of Parameters, and default values that belong to its trailing
 * parameters. indexOf, dropFront and toString read that list. dropFront builds a new Signature
 * instead of changing this one. Display of both payloads goes through their toString forms, so a
 * Signature prints with names, types and the result arrow.
 */
#include "vesk/signature.hpp"

#include "vesk/builder.hpp"
#include "vesk/reflection.hpp"

// Above this layer (see host/README.md): parameters and defaults are given as
// Lists.
#include "vesk/list.hpp"

namespace vesk {
namespace {

// Immutable payload behind a Parameter handle. It reports the Parameter class as its class and
// displays as name and type, e.g. "count: Int".
class object_value_parameter final : public object_value {
 public:
  object_value_parameter(String name, Type type) : name_(std::move(name)), type_(std::move(type)) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Parameter::getClass(); }
  bool is_immutable() const noexcept override { return true; }
  std::optional<std::u16string> display_text() const override {
    return name_.str() + u": " + type_.toString().str();
  }
  const String& name() const noexcept { return name_; }
  const Type& parameter_type() const noexcept { return type_; }

 private:
  String name_;
  Type type_;
};

// Immutable payload behind a Signature handle. defaults_ holds values for the last
// defaults_.size() parameters. Display leaves defaults out and shows, for example, "(a: Int, b:
// String) -> Bool".
class object_value_signature final : public object_value {
 public:
  object_value_signature(Type result, std::vector<Parameter> parameters, std::vector<Any> defaults)
      : result_(std::move(result)), parameters_(std::move(parameters)), defaults_(std::move(defaults)) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Signature::getClass(); }
  bool is_immutable() const noexcept override { return true; }
  std::optional<std::u16string> display_text() const override {
    return Signature::cast(Any(this))->toString(signature_names | signature_types | signature_parentheses).str();
  }

  Type result_;
  std::vector<Parameter> parameters_;
  std::vector<Any> defaults_;
};

// Unchecked downcast, so the value must already hold a signature payload, as it does when the
// Signature accessors pass themselves.
const object_value_signature& impl_of(const Any& value) { return *static_cast<const object_value_signature*>(value.get()); }

// Exposes name and type as read-only properties, each answered by the Parameter accessor of the
// same meaning.
void populate_parameter_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "A parameter of a signature: its name and type.")
      .add_entry(entry_properties,
                 property_builder("name").assign_getter([](const Parameter& self) { return self.name(); }),
                 property_builder("type").assign_getter([](const Parameter& self) { return self.type(); }))
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

void populate_signature_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "Parameters, default values and result type of an invokable.")
      .add_entry(entry_properties,
                 property_builder("resultType").assign_getter([](const Signature& self) { return self.resultType(); }),
                 property_builder("parameters").assign_getter([](const Signature& self) {
                   // Each read builds a new list typed to Parameter, so appending to it leaves the
                   // signature unchanged.
                   List_Generic list(Type::of(Parameter::getClass()));
                   for (const Parameter& p : self.parameters()) list.append(p);
                   return list;
                 }),
                 property_builder("defaults").assign_getter([](const Signature& self) {
                   // The defaults list is untyped because default values may be of any class.
                   return List_Generic(Type::untyped(), self.defaults());
                 }))
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

}  // namespace

// ---- Parameter -----------------------------------------------------------------

Parameter::Parameter(String name, Type type) : Any(new object_value_parameter(std::move(name), std::move(type))) {}

// Succeeds only when the payload really is a parameter object, so the unchecked casts in name()
// and type() stay valid.
std::optional<Parameter> Parameter::cast(const Any& value) {
  if (value.as<object_value_parameter>()) return Parameter(value);
  return std::nullopt;
}

// The function-local static builds the class once, on the first call, and later calls return that
// same class.
Class_Generic Parameter::getClass() {
  static builtin_class cls(u"Parameter", populate_parameter_class);
  return cls.get();
}

String Parameter::name() const { return static_cast<const object_value_parameter*>(get())->name(); }
Type Parameter::type() const { return static_cast<const object_value_parameter*>(get())->parameter_type(); }

// ---- Signature -----------------------------------------------------------------

Signature::Signature(Type result_type, std::vector<Parameter> parameters, std::vector<Any> defaults)
    : Any(new object_value_signature(std::move(result_type), std::move(parameters), std::move(defaults))) {}

std::optional<Signature> Signature::cast(const Any& value) {
  if (value.as<object_value_signature>()) return Signature(value);
  return std::nullopt;
}

Class_Generic Signature::getClass() {
  static builtin_class cls(u"Signature", populate_signature_class);
  return cls.get();
}

Type Signature::resultType() const { return impl_of(*this).result_; }
const std::vector<Parameter>& Signature::parameters() const { return impl_of(*this).parameters_; }
const std::vector<Any>& Signature::defaults() const { return impl_of(*this).defaults_; }

// Linear scan that returns the position of the first parameter with that name, or nullopt when
// none matches.
std::optional<std::size_t> Signature::indexOf(std::u16string_view name) const {
  const std::vector<Parameter>& all = parameters();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name().view() == name) return i;
  }
  return std::nullopt;
}

// Returns a new signature without the first count parameters. For example, with parameters (a, b,
// c) and defaults [x, y] for b and c, dropFront(2) leaves (c) with [y].
Signature Signature::dropFront(std::size_t count) const {
  const std::vector<Parameter>& all = parameters();
  // A count of zero returns this same signature rather than a copy.
  if (count == 0) return *this;
  // Counts past the end are clamped, so the result has no parameters and the erase below removes
  // every default.
  count = std::min(count, all.size());
  std::vector<Parameter> rest(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
  std::vector<Any> defaults = this->defaults();
  // Defaults belong to the trailing parameters; drop those of removed ones.
  if (defaults.size() > rest.size()) defaults.erase(defaults.begin(), defaults.end() - static_cast<std::ptrdiff_t>(rest.size()));
  return Signature(resultType(), std::move(rest), std::move(defaults));
}

String Signature::toString(unsigned options) const {
  const std::vector<Parameter>& all = parameters();
  const std::vector<Any>& trailing = defaults();
  // Index of the first parameter that has a default. With 3 parameters and 1 default it is 2, so
  // only the last parameter gets " = value". The min keeps the subtraction from wrapping when
  // there are more defaults than parameters.
  const std::size_t first_default = all.size() - std::min(trailing.size(), all.size());
  std::u16string text;
  if (options & signature_parentheses) text += u'(';
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) text += u", ";
    if (options & signature_names) text += all[i].name().str();
    if (options & signature_types) {
      if (options & signature_names) text += u": ";
      text += all[i].type().toString().str();
    }
    if ((options & signature_defaults) && i >= first_default) {
      text += u" = ";
      text += display(trailing[i - first_default]).str();
    }
  }
  // The result arrow is written only together with parentheses, and not for an untyped result,
  // e.g. "(x: Int) -> Bool".
  if (options & signature_parentheses) {
    text += u')';
    const Type result = resultType();
    if (!result.isUntyped()) text += u" -> " + result.toString().str();
  }
  return String(text);
}

}  // namespace vesk
