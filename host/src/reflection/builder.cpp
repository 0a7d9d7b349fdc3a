/*
 * Fluent builders collect the pieces of a class (methods, properties, fields and a list of
 * entries, each with a kind and its values), and class_builder_base::apply writes them into an
 * object_value_class. A method builder yields its invokable from an assigned function, from a
 * factory that makes a fresh function object, or as an abstract function with untyped parameters.
 * apply walks entries_ in order and returns an Error at the first malformed entry. After the
 * entries it sets traits, allocator, natives, type variables and constructor, and registers the
 * class in a module when an entry names one. defclass_impl creates the class object, keeps one it
 * made itself private while apply fills it, and returns the class or the failure.
 */
#include "vesk/builder.hpp"

#include "vesk/reflection.hpp"

// Above this layer (see host/README.md): a class defined with a module name is
// registered in that module.
#include "vesk/module.hpp"

namespace vesk {
namespace {

// A name starting with '$' has its prefix removed by detail::strip_ident_prefix; any other name is
// used as written.
std::string_view declared_name(std::string_view name) {
  return !name.empty() && name.front() == '$' ? detail::strip_ident_prefix(name) : name;
}

// Splits on commas, trims spaces and tabs and drops empty pieces: "a, b,,c " gives a, b and c, and
// empty text gives no names.
std::vector<String> split_names(std::string_view text) {
  std::vector<String> names;
  std::size_t start = 0;
  // Using <= rather than < lets the piece after the last comma be read; after it, start passes the
  // end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) names.push_back(String::fromUTF8(piece));
    start = end + 1;
  }
  return names;
}

object_value_function& fresh_function(const I_Invokable_Generic& function) {
  // Only used on function objects this builder has just made and nobody
  // else holds yet.
  return const_cast<object_value_function&>(*function.as<object_value_function>());
}

}  // namespace

// ---- method_builder_base ----------------------------------------------------------

method_builder_base::method_builder_base(std::string_view name)
    : ident_(method_ident_untyped::literal(declared_name(name))) {}

method_builder_base& method_builder_base::assign_function(const Any& function) {
  function_ = function;
  return *this;
}

method_builder_base& method_builder_base::assign_defaults(std::vector<Any> defaults) {
  defaults_ = std::move(defaults);
  return *this;
}

// The flag is set even when the text holds no names, so an empty signature still counts as one
// that was given.
method_builder_base& method_builder_base::signature(std::string_view parameter_names) {
  parameter_names_ = split_names(parameter_names);
  has_parameter_names_ = true;
  return *this;
}

method_builder_base& method_builder_base::assign_doc(std::string_view doc) {
  doc_ = String::fromUTF8(doc);
  return *this;
}

method_builder_base& method_builder_base::independent(bool value) {
  independent_ = value;
  return *this;
}

method_builder_base& method_builder_base::blocking(bool value) {
  blocking_ = value;
  return *this;
}

I_Invokable_Generic method_builder_base::function(bool as_method) const {
  // When independence was never set, a method defaults to dependent and a free function to
  // independent.
  const bool independent = independent_.value_or(!as_method);
  // An assigned function that does not cast to an invokable is passed over, and the factory or the
  // abstract fallback is used instead.
  if (function_) {
    if (auto function = I_Invokable_Generic::cast(*function_)) return *function;
  }
  if (factory_) {
    I_Invokable_Generic function = factory_(name(), parameter_names_, defaults_, independent);
    object_value_function& impl = fresh_function(function);
    impl.set_doc(doc_);
    impl.set_blocking(blocking_);
    // The receiver of a method need not be named.
    const Signature signature = impl.signature();
    // The receiver is named only when the made signature has exactly one parameter more than was
    // named: with names "x, y" and three parameters, they become self, x and y, each keeping its
    // own type.
    if (!independent && parameter_names_.size() + 1 == signature.parameterCount()) {
      std::vector<String> names{String(u"self")};
      names.insert(names.end(), parameter_names_.begin(), parameter_names_.end());
      std::vector<Parameter> parameters;
      for (std::size_t i = 0; i < names.size(); ++i) {
        parameters.emplace_back(names[i], signature.parameters()[i].type());
      }
      // The result type and the defaults of the made signature are kept; only the parameter names
      // change.
      impl.set_signature(Signature(signature.resultType(), std::move(parameters), signature.defaults()));
    }
    return function;
  }
  std::vector<Parameter> parameters;
  for (const String& parameter_name : parameter_names_) parameters.emplace_back(parameter_name);
  // With neither a function nor a factory, the method is abstract: an untyped result, parameters
  // known by name only, and the builder's defaults.
  auto* abstract = new object_value_abstract_function(Signature(Type::untyped(), std::move(parameters), defaults_));
  abstract->set_name(name());
  abstract->set_doc(doc_);
  abstract->set_independent(independent);
  return make_invokable(Any(abstract));
}

// ---- property_builder ---------------------------------------------------------------

property_builder::property_builder(std::string_view name)
    : ident_(property_ident_untyped::literal(declared_name(name))) {}

property_builder& property_builder::assign_getter_value(const Any& value) {
  // A getter that returns a fixed value needs no instance, so the property is marked independent.
  getter_ = make_value_function(value);
  independent_ = true;
  return *this;
}

property_builder& property_builder::assign_getter_field(std::string_view field, Type type) {
  // A field getter reads from the instance, so the property depends on it.
  getter_ = make_field_getter(field_ident_untyped::literal(declared_name(field)), std::move(type));
  independent_ = false;
  return *this;
}

property_builder& property_builder::assign_getter_function(const Any& function, bool independent) {
  getter_ = function;
  independent_ = independent;
  return *this;
}

property_builder& property_builder::assign_setter_function(const Any& function) {
  setter_ = function;
  return *this;
}

property_builder& property_builder::assign_doc(std::string_view doc) {
  doc_ = String::fromUTF8(doc);
  return *this;
}

Property property_builder::property() const { return Property(getter_, setter_, doc_, independent_); }

// ---- field_builder ---------------------------------------------------------------

field_builder::field_builder(std::string_view name, Type type, std::string_view doc)
    : ident_(field_ident_untyped::literal(declared_name(name))), type_(std::move(type)), doc_(String::fromUTF8(doc)) {}

// ---- class_builder_base ------------------------------------------------------------

class_builder_base& class_builder_base::add_entry(std::string_view name) {
  name_ = String::fromUTF8(name);
  return *this;
}

// Bits are OR-ed in, so repeated calls add up and no call can clear a bit set earlier.
class_builder_base& class_builder_base::traits(std::uint64_t bits) {
  traits_ |= bits;
  return *this;
}

class_builder_base& class_builder_base::natives(instance_natives natives) {
  natives_ = natives;
  return *this;
}

class_builder_base& class_builder_base::allocator(instance_allocator allocator) {
  allocator_ = allocator;
  return *this;
}

class_builder_base& class_builder_base::type_variables(std::vector<String> names) {
  type_variables_ = std::move(names);
  return *this;
}

class_builder_base& class_builder_base::constructor(const Any& function) {
  constructor_ = function;
  return *this;
}

class_builder_base& class_builder_base::class_object(std::function<object_value_class*(String name)> make) {
  class_object_ = std::move(make);
  return *this;
}

namespace {

Error malformed(const object_value_class& target, int kind, std::u16string_view what) {
  return Error(String(u"Malformed entry {} of class {}: {}.")
                   .arg(Integer(kind), target.self().name(), String(std::u16string(what))));
}

std::optional<Class_Generic> class_value(const entry_value& value) {
  if (auto any = std::get_if<Any>(&value)) return Class_Generic::cast(*any);
  return std::nullopt;
}

// Text is accepted either as a raw UTF-16 string or as an Any that casts to String.
std::optional<String> text_value(const entry_value& value) {
  if (auto text = std::get_if<std::u16string>(&value)) return String(*text);
  if (auto any = std::get_if<Any>(&value)) return String::cast(*any);
  return std::nullopt;
}

}  // namespace

Any class_builder_base::apply(object_value_class& target) const {
  std::optional<String> module_name;
  // A local copy, so apply on a const builder never changes traits_ and flag entries add to it
  // only for this run.
  std::uint64_t traits = traits_;
  for (const class_entry& entry : entries_) {
    const std::vector<entry_value>& values = entry.values;
    switch (entry.kind) {
      case entry_flag:
        // A flag entry with no values marks the class dynamic; values given must all be integers.
        if (values.empty()) traits |= trait_dynamic;
        for (const entry_value& value : values) {
          auto any = std::get_if<Any>(&value);
          auto bits = any ? Integer::cast(*any) : std::nullopt;
          if (!bits) return malformed(target, entry.kind, u"expected trait bits");
          traits |= static_cast<std::uint64_t>(bits->value());
        }
        break;
      case entry_doc: {
        // A doc entry needs exactly one text value, and an example entry exactly two; any other
        // count is malformed.
        auto text = values.size() == 1 ? text_value(values.front()) : std::nullopt;
        if (!text) return malformed(target, entry.kind, u"expected one text");
        target.set_doc(*text);
        break;
      }
      case entry_example: {
        auto language = values.size() == 2 ? text_value(values[0]) : std::nullopt;
        auto text = values.size() == 2 ? text_value(values[1]) : std::nullopt;
        if (!language || !text) return malformed(target, entry.kind, u"expected a language and a text");
        target.add_example(*language, *text);
        break;
      }
      case entry_bases:
        for (const entry_value& value : values) {
          auto base = class_value(value);
          if (!base) return malformed(target, entry.kind, u"expected classes");
          target.add_parent(*base);
        }
        break;
      case entry_field:
        for (const entry_value& value : values) {
          auto field = std::get_if<field_builder>(&value);
          if (!field) return malformed(target, entry.kind, u"expected fields");
          target.add_field(field->ident(), field->type(), field->doc());
        }
        break;
      case entry_finaliser:
        for (const entry_value& value : values) {
          auto fn = std::get_if<finaliser>(&value);
          if (!fn) return malformed(target, entry.kind, u"expected finalisers");
          target.add_finaliser(*fn);
        }
        break;
      case entry_methods:
        for (const entry_value& value : values) {
          auto method = std::get_if<method_builder_base>(&value);
          if (!method) return malformed(target, entry.kind, u"expected methods");
          // A method with no implementation is recorded as abstract.
          target.add_method(method->ident(), method->function(true), !method->has_implementation());
        }
        break;
      case entry_properties:
        for (const entry_value& value : values) {
          auto property = std::get_if<property_builder>(&value);
          if (!property) return malformed(target, entry.kind, u"expected properties");
          const Property made = property->property();
          // A property without a getter is recorded as abstract.
          target.add_property(property->ident(), made, made.getter().is_none());
        }
        break;
      case entry_base_members:
      case entry_interface:
      case entry_interface_properties: {
        // These entries start with the class the members belong to; the values after it must each
        // be a method or a property builder.
        auto owner = values.empty() ? std::nullopt : class_value(values.front());
        if (!owner) return malformed(target, entry.kind, u"expected a class first");
        interface_entry implemented{*owner, {}, {}};
        for (std::size_t i = 1; i < values.size(); ++i) {
          if (auto method = std::get_if<method_builder_base>(&values[i])) {
            // Base members are recorded as owned by the base class; for interfaces the owner stays
            // null, so the target itself is recorded as owner.
            const object_value_class* owner_impl = entry.kind == entry_base_members ? &owner->impl() : nullptr;
            target.add_method(method->ident(), method->function(true), !method->has_implementation(), owner_impl);
            implemented.methods.push_back(method->ident());
          } else if (auto property = std::get_if<property_builder>(&values[i])) {
            const Property made = property->property();
            const object_value_class* owner_impl = entry.kind == entry_base_members ? &owner->impl() : nullptr;
            target.add_property(property->ident(), made, made.getter().is_none(), owner_impl);
            implemented.properties.push_back(property->ident());
          } else {
            return malformed(target, entry.kind, u"expected members after the class");
          }
        }
        // An interface becomes a parent only when it is not already an ancestor of the target, and
        // its implemented members are then recorded; base members only add the members themselves.
        if (entry.kind != entry_base_members) {
          if (!owner->isAncestor(target.self())) target.add_parent(*owner);
          target.add_interface(std::move(implemented));
        }
        break;
      }
      case entry_module: {
        auto text = values.size() == 1 ? text_value(values.front()) : std::nullopt;
        if (!text) return malformed(target, entry.kind, u"expected a module name");
        module_name = *text;
        break;
      }
      default:
        return malformed(target, entry.kind, u"unknown entry kind");
    }
  }
  // Declared type variables add trait_generic to the accumulated traits.
  target.set_traits(traits | (type_variables_.empty() ? 0 : trait_generic));
  if (allocator_) target.set_allocator(allocator_);
  target.set_instance_natives(natives_);
  if (!type_variables_.empty()) target.set_type_variables(type_variables_);
  if (!constructor_.is_none()) target.set_constructor(constructor_);
  if (module_name) {
    target.set_private(false);  // other threads reach it through the module
    Any registered = register_class(module_name->toUTF8(), target.self());
    // A failed registration is returned as the failure of apply.
    if (Error::cast(registered)) return registered;
  }
  return {};
}

Any class_builder_base::defclass_impl() const {
  // A class_object_ factory, when set, makes the class object; otherwise a plain
  // object_value_class is created.
  object_value_class* made = class_object_ ? class_object_(name_) : new object_value_class(name_);
  if (!made) return Error(String(u"Unable to create the class {}.").arg(name_));
  Class_Generic cls = made->self();
  // Nobody else has a class made here until it is returned (or registered
  // in a module): its tables are filled in place.
  made->set_private(!class_object_);
  Any failure = apply(*made);
  made->set_private(false);
  if (Error::cast(failure)) return failure;
  return cls;
}

}  // namespace vesk
