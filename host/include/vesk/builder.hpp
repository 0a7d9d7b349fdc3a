// Builders for methods, properties, fields and classes. Extensions set them
// up in static initialisation and turn them into host objects at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/convert.hpp"
#include "vesk/property.hpp"

namespace vesk {

// Describes one function or method: name, implementation, defaults of the
// trailing parameters, parameter names and documentation.
class method_builder_base {
 public:
  // The name may be written in declared form ("$name").
  explicit method_builder_base(std::string_view name);

  // A typed C++ callable; the runtime checks and converts arguments before
  // it runs. For a method the first parameter receives the object.
  template <class F>
  method_builder_base& assign_func(F fn) {
    factory_ = [fn = std::move(fn)](String name, const std::vector<String>& names, std::vector<Any> defaults,
                                    bool independent) {
      return make_native_function(fn, std::move(name), names, std::move(defaults), independent);
    };
    return *this;
  }
  // An existing function value; the builder's name and doc are set on it
  // when it has none.
  method_builder_base& assign_function(const Any& function);
  method_builder_base& assign_defaults(std::vector<Any> defaults);
  // Parameter names, separated by commas: "code, locals, globals". For a
  // method the receiver's name may be left out; it is "self".
  method_builder_base& signature(std::string_view parameter_names);
  method_builder_base& assign_doc(std::string_view doc);
  method_builder_base& independent(bool value = true);
  // Marks the function the builder makes as blocking (see
  // object_value_function::blocking): for one that waits for other threads
  // that may need the interpreter. A function given by assign_function keeps
  // its own mark.
  method_builder_base& blocking(bool value = true);

  method_ident_untyped ident() const { return ident_; }
  String name() const { return ident_.name(); }
  bool has_implementation() const { return factory_ || function_.has_value(); }
  std::optional<bool> is_independent() const { return independent_; }

  // The function object; an abstract function stands in when the builder
  // holds no implementation. `as_method` decides independence when the
  // builder did not say.
  I_Invokable_Generic function(bool as_method = false) const;

 private:
  using factory = std::function<I_Invokable_Generic(String, const std::vector<String>&, std::vector<Any>, bool)>;
  method_ident_untyped ident_;
  factory factory_;
  std::optional<Any> function_;
  std::vector<Any> defaults_;
  std::vector<String> parameter_names_;
  bool has_parameter_names_ = false;
  String doc_;
  std::optional<bool> independent_;
  bool blocking_ = false;
};

// Describes one property: getter (computed or a constant value), optional
// setter and documentation.
class property_builder {
 public:
  explicit property_builder(std::string_view name);

  // (object) -> T, or () -> T for an independent property.
  template <class F>
  property_builder& assign_getter(F fn) {
    using traits = callable_traits<std::remove_cvref_t<F>>;
    independent_ = std::tuple_size_v<typename traits::arguments> == 0;
    getter_ = make_native_function(std::move(fn), ident_.name(), {String(u"self")}, {}, independent_);
    return *this;
  }
  property_builder& assign_getter_value(const Any& value);
  // Reads the object's field of that name (as field_builder names it); readers
  // that know the layout read the field without a call.
  property_builder& assign_getter_field(std::string_view field, Type type = Type::untyped());
  property_builder& assign_getter_function(const Any& function, bool independent);
  // (object, T) -> void or a result.
  template <class F>
  property_builder& assign_setter(F fn) {
    setter_ = make_native_function(std::move(fn), ident_.name(), {String(u"self"), String(u"value")}, {}, false);
    return *this;
  }
  property_builder& assign_setter_function(const Any& function);
  property_builder& assign_doc(std::string_view doc);

  property_ident_untyped ident() const { return ident_; }
  Property property() const;

 private:
  property_ident_untyped ident_;
  Any getter_;
  Any setter_;
  String doc_;
  bool independent_ = false;
};
using property_builder_base = property_builder;

// Describes one field of the instances of a class.
class field_builder {
 public:
  field_builder(std::string_view name, Type type = Type::untyped(), std::string_view doc = {});
  field_ident_untyped ident() const { return ident_; }
  Type type() const { return type_; }
  String doc() const { return doc_; }

 private:
  field_ident_untyped ident_;
  Type type_;
  String doc_;
};

// Entry kinds of the class builder.
enum entry_kind : int {
  entry_flag = 1,                  // trait bits (Integer values); no value: a dynamic class
  entry_doc = 4,                   // documentation text
  entry_example = 7,               // language name, example text
  entry_bases = 8,                 // parent classes
  entry_field = 9,                 // field builders
  entry_finaliser = 14,            // finalisers
  entry_methods = 16,              // method builders
  entry_base_members = 18,         // a base class, then members restated from it
  entry_interface = 19,            // an interface class, then the methods implementing it
  entry_module = 20,               // the name of the declaring module
  entry_properties = 23,           // property builders
  entry_interface_properties = 26  // an interface class, then the properties implementing it
};

using entry_value =
    std::variant<std::monostate, Any, std::u16string, method_builder_base, property_builder, field_builder, finaliser>;

struct class_entry {
  int kind;
  std::vector<entry_value> values;
};

// Collects a class's name and entries; defclass_impl() makes the class.
class class_builder_base {
 public:
  class_builder_base() = default;
  explicit class_builder_base(std::string_view name) { add_entry(name); }

  // The class name; the first entry.
  class_builder_base& add_entry(std::string_view name);
  template <class... V>
  class_builder_base& add_entry(int kind, V&&... values) {
    class_entry entry{kind, {}};
    (entry.values.emplace_back(to_entry_value(std::forward<V>(values))), ...);
    entries_.push_back(std::move(entry));
    return *this;
  }

  // Native details no entry kind carries.
  class_builder_base& traits(std::uint64_t bits);
  class_builder_base& allocator(instance_allocator allocator);
  class_builder_base& natives(instance_natives natives);
  class_builder_base& type_variables(std::vector<String> names);
  class_builder_base& constructor(const Any& function);
  // Makes the class object itself (a subclass of object_value_class).
  class_builder_base& class_object(std::function<object_value_class*(String name)> make);

  // The new class, or an Error when an entry is malformed.
  Any defclass_impl() const;
  // Fills an existing class object (a built-in class made bare) from the
  // entries; None or an Error. The builder's name is not used.
  Any apply(object_value_class& target) const;

 private:
  static entry_value to_entry_value(const char* text) { return utf8_to_utf16(text); }
  static entry_value to_entry_value(std::string_view text) { return utf8_to_utf16(text); }
  static entry_value to_entry_value(const String& text) { return text.str(); }
  template <class V>
  static entry_value to_entry_value(V&& value) {
    using T = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<T, method_builder_base> || std::is_same_v<T, property_builder> ||
                  std::is_same_v<T, field_builder> || std::is_same_v<T, finaliser> ||
                  std::is_same_v<T, std::u16string>) {
      return entry_value(std::forward<V>(value));
    } else if constexpr (std::is_convertible_v<V, finaliser> && !std::is_base_of_v<Any, T>) {
      return entry_value(finaliser(std::forward<V>(value)));
    } else {
      return entry_value(Any(std::forward<V>(value)));
    }
  }

  String name_;
  std::vector<class_entry> entries_;
  std::uint64_t traits_ = 0;
  instance_allocator allocator_ = nullptr;
  instance_natives natives_;
  std::vector<String> type_variables_;
  Any constructor_;
  std::function<object_value_class*(String)> class_object_;
};

// Makes the class described by the builder (the host's free form).
inline Any defclass_impl(const class_builder_base& builder) { return builder.defclass_impl(); }

}  // namespace vesk
