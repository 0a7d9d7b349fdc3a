/*
 * Defines the small member interfaces for documentation, names, source code and conversion, the
 * markers for immutable values, enumerations and run-time-only classes, the I_Language interface
 * and the concrete JsonObject class. Each getClass lazily builds one static class description, and
 * most casts pass no native kind, so only values whose class implements the interface are
 * accepted. I_Immutable is the exception and also accepts values that report themselves immutable.
 * The text accessors read their property as a String, and tryInto always dispatches to the value's
 * own member. JsonObject pairs an allocator that makes native maps with a base of I_MutableMap
 * keyed by String, so its instances are handled by the map interfaces.
 */
#include "vesk/interfaces.hpp"

// Above this layer (see host/README.md): JsonObject instances are HashMaps.
#include "vesk/hashmap.hpp"

#include "interface_support.hpp"

namespace vesk {

using namespace interface_support;

// ---------------------------------------------------------------------------
// Member interfaces and markers

Class_Generic I_HasDoc::getClass() {
  static builtin_class cls(u"I_HasDoc", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with documentation.").add_entry(entry_properties, property_builder("$$doc")),
        target);
  });
  return cls.get();
}

std::optional<I_HasDoc> I_HasDoc::cast(const Any& value) {
  // Zero native kinds: no built-in value passes on its representation alone, only through its
  // class.
  if (auto target = implementing(value, 0, getClass())) return I_HasDoc(std::move(*target), 0);
  return std::nullopt;
}

// Reads the $$doc property through text_property, so the result is always a String.
String I_HasDoc::doc() const { return text_property(*this, ids::doc); }

Class_Generic I_HasName::getClass() {
  static builtin_class cls(u"I_HasName", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with a name.").add_entry(entry_properties, property_builder("$$name")), target);
  });
  return cls.get();
}

std::optional<I_HasName> I_HasName::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_HasName(std::move(*target), 0);
  return std::nullopt;
}

// Reads the $$name property the same way as doc.
String I_HasName::name() const { return text_property(*this, ids::name); }

Class_Generic I_HasCode::getClass() {
  static builtin_class cls(u"I_HasCode", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with source code.").add_entry(entry_properties, property_builder("$$code")),
        target);
  });
  return cls.get();
}

std::optional<I_HasCode> I_HasCode::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_HasCode(std::move(*target), 0);
  return std::nullopt;
}

// Reads the $$code property the same way as doc.
String I_HasCode::code() const { return text_property(*this, ids::code); }

Class_Generic I_Convertible::getClass() {
  static builtin_class cls(u"I_Convertible", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Values that convert themselves into instances of other classes.")
                               .add_entry(entry_methods, member("$tryInto", "target")),
                           target);
  });
  return cls.get();
}

std::optional<I_Convertible> I_Convertible::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Convertible(std::move(*target), 0);
  return std::nullopt;
}

// There is no native path: conversion always calls the value's $tryInto member with the target
// class.
Any I_Convertible::tryInto(const Class_Generic& target) const {
  return call_method(*this, ids::tryInto, {target});
}

Class_Generic I_Immutable::getClass() {
  static builtin_class cls(u"I_Immutable", [](object_value_class& target) {
    // A marker with no members; values qualify through their class's ancestry or their own
    // immutability flag.
    detail::define_builtin(interface_builder("Marks values that never change; they may serve as keys."), target);
  });
  return cls.get();
}

std::optional<I_Immutable> I_Immutable::cast(const Any& value) {
  // The value is resolved before the checks, and a value that resolves to none is rejected.
  Any target = resolved(value);
  if (target.is_none()) return std::nullopt;
  // Either route suffices: an object flagged immutable passes even when its class lacks this
  // marker, and an instance of a class descending from I_Immutable passes even without the flag.
  if (target.get()->is_immutable() || getClass().isAncestor(raw_class_of(target))) {
    return I_Immutable(std::move(target), 0);
  }
  return std::nullopt;
}

Class_Generic I_Enum::getClass() {
  static builtin_class cls(u"I_Enum", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks enumerations."), target);
  });
  return cls.get();
}

std::optional<I_Enum> I_Enum::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Enum(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_StringEnum::getClass() {
  static builtin_class cls(u"I_StringEnum", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks enumerations whose members are texts.")
                               .add_entry(entry_bases, I_Enum::getClass()),
                           target);
  });
  return cls.get();
}

std::optional<I_StringEnum> I_StringEnum::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_StringEnum(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_RuntimeOnly::getClass() {
  static builtin_class cls(u"I_RuntimeOnly", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks classes that exist only at run time."), target);
  });
  return cls.get();
}

std::optional<I_RuntimeOnly> I_RuntimeOnly::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_RuntimeOnly(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Language::getClass() {
  static builtin_class cls(u"I_Language", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("A language the host can evaluate.")
            .add_entry(entry_methods, member("$evaluate", "code, locals, globals", {Any(), Any()}),
                       member("$evaluateExpression", "code, locals, globals", {Any(), Any()}),
                       member("$evaluateMethod", "code, name, arguments"), member("$fromNativeClass", "nativeClass"),
                       member("$nativeClassName", "cls"), member("$toCode", "value"), member("$typeName", "type"))
            .add_entry(entry_properties, property_builder("$$canEvaluate"), property_builder("$$instance")),
        target);
  });
  return cls.get();
}

std::optional<I_Language> I_Language::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Language(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic JsonObject::getClass() {
  static builtin_class cls(u"JsonObject", [](object_value_class& target) {
    // The String type, used below as the key parameter of the base interface.
    const Type text = Type::of(String::getClass());
    detail::define_builtin(
        class_builder_base()
            .allocator([](const Class_Generic& /*cls*/) -> Any {
              // The class argument is not used. Each allocation makes a new HashMap with String
              // keys and untyped values, matching the key and value types of the base below.
              return HashMap_Generic(Type::of(String::getClass()), Type::untyped());
            })
            .add_entry(entry_module, vesk_module())
            .add_entry(entry_doc, std::string_view("Structured data: a map from String keys to any values."))
            .add_entry(entry_bases, I_MutableMap_Generic::genericInstance(text, Type::untyped())),
        target);
  });
  return cls.get();
}

}  // namespace vesk
