/*
 * Turns host types and classes into Python annotation text. python_type_text first simplifies a
 * type, dropping its error and lazy parts. raw_type_text then writes the parts, joined by | or &,
 * and python_class_text maps each class to a builtin, typing, datetime or decimal name, or to the
 * stub's own class text. Every standard name passes through name_ref: given a python_stub_names,
 * it qualifies names the module shadows and records in `used` what the module must import.
 * python_result_annotation puts overrides for results Python receives as plain values ahead of the
 * general text.
 */
#include "tools/python_type_text.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vesk::python {

namespace {

constexpr std::array<std::u16string_view, 13> typing_names = {
    u"Any",      u"List",           u"Optional", u"Self",       u"Callable",        u"Iterable", u"Iterator",
    u"Mapping",  u"MutableMapping", u"Sequence", u"MutableSequence", u"Set",         u"MutableSet"};
// Those after the first four, and these, are imported only when used.
constexpr std::array<std::u16string_view, 4> other_imported_names = {u"date", u"time", u"datetime", u"Decimal"};
// When shadowed, these are written as "builtins.X", and no import is recorded.
constexpr std::array<std::u16string_view, 9> builtin_names = {u"bool", u"bytes", u"float", u"int",      u"dict",
                                                              u"list", u"str",   u"tuple", u"Exception"};

template <std::size_t N>
bool among(const std::array<std::u16string_view, N>& list, std::u16string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A name from typing, datetime, decimal or builtins as a stub module
// reaches it, noting what it has to import for it.
String name_ref(std::u16string_view name, python_stub_names* names) {
  const std::u16string text(name);
  // Without a names record, the name is returned unqualified and nothing is recorded.
  if (!names) return String(text);
  const bool typing = among(typing_names, name);
  // Example: a stub class named "List" turns List into "typing.List" and records "typing"; a class
  // named "date" turns date into "_datetime.date" and records "import datetime".
  if (names->shadowed.contains(text)) {
    if (typing) {
      names->used.emplace(u"typing");
      return String(u"typing." + text);
    }
    if (among(builtin_names, name)) return String(u"builtins." + text);
    if (among(other_imported_names, name)) {
      const std::u16string module = name == u"Decimal" ? u"decimal" : u"datetime";
      names->used.emplace(u"import " + module);
      return String(u"_" + module + u"." + text);
    }
  }
  // Unshadowed names: Any, List, Optional and Self record nothing, while any other typing name,
  // and date, time, datetime and Decimal, record themselves, so "Sequence" adds "Sequence" to
  // used.
  if ((typing && !among(std::array<std::u16string_view, 4>{u"Any", u"List", u"Optional", u"Self"}, name)) ||
      among(other_imported_names, name)) {
    names->used.emplace(text);
  }
  return String(text);
}

bool is_specialisation_of(const Class_Generic& cls, const Class_Generic& generic) {
  return cls.isSpecialisation() && cls.genericDefinition().same(generic);
}

bool is_none_class(const Any& value) { return value.same(None::getClass()); }

bool is_error_class(const Any& value) { return value.same(Error::getClass()); }

// Exactly the union of Error and None.
bool is_error_or_none(const Type& type) {
  // Needs exactly two class parts, one None and one Error: Error|None|Integer has three parts and
  // fails, and None|None lacks Error.
  if (!type.isUnion() || type.parts().size() != 2) return false;
  bool none = false;
  bool error = false;
  for (const Type::part& p : type.parts()) {
    if (p.kind != Type::part_kind::class_part) return false;
    none = none || is_none_class(p.value);
    error = error || is_error_class(p.value);
  }
  return none && error;
}

// Rebuilds a whole Type from a single part so that parts can be collected for Type::union_of; a
// predicate part, or any value outside the switch, becomes a predicate type.
Type part_type(const Type::part& p) {
  switch (p.kind) {
    case Type::part_kind::class_part:
      return Type::of(*Class_Generic::cast(p.value));
    case Type::part_kind::type_part:
      return *Type::cast(p.value);
    case Type::part_kind::literal_part:
      return Type::literal(p.value);
    case Type::part_kind::predicate_part:
      break;
  }
  return Type::predicate(p.value);
}

String joined_texts(const std::vector<Type>& types, const std::optional<Class_Generic>& context,
                    python_stub_names* names, bool simplify);

String raw_type_text(const Type& type, const std::optional<Class_Generic>& context, python_stub_names* names) {
  // Any and untyped types are both written as "Any".
  if (type.isAny() || type.isUntyped()) return name_ref(u"Any", names);
  // Error|None is written "None" because its error part is what a caller handles. "None" is a
  // keyword and never needs qualifying.
  if (type.isNone() || is_error_or_none(type)) return String(u"None");
  // The first class part other than None gives Optional[X], so Integer|None becomes
  // "Optional[int]". An option without such a class part falls through to the general join.
  if (type.isOption()) {
    for (const Type::part& p : type.parts()) {
      if (p.kind == Type::part_kind::class_part && !is_none_class(p.value)) {
        return String(name_ref(u"Optional", names).str() + u"[" + python_class_text(*Class_Generic::cast(p.value), context, names).str() + u"]");
      }
    }
  }
  string_builder text;
  // Union parts are joined by | and any other composite by &, without spaces: Integer|String
  // becomes "int|str".
  const char16_t separator = type.isUnion() ? u'|' : u'&';
  bool first = true;
  for (const Type::part& p : type.parts()) {
    if (!first) text.append(separator);
    first = false;
    switch (p.kind) {
      case Type::part_kind::class_part:
        text.append(python_class_text(*Class_Generic::cast(p.value), context, names));
        break;
      case Type::part_kind::predicate_part: {
        // A predicate part writes the invokable's name, or "{function}" when it is not an
        // invokable or has no name.
        const auto predicate = I_Invokable_Generic::cast(p.value);
        const String name = predicate ? predicate->name() : String();
        text.append(name.isEmpty() ? String(u"{function}") : name);
        break;
      }
      case Type::part_kind::type_part:
        text.append(python_type_text(*Type::cast(p.value), context, names));
        break;
      case Type::part_kind::literal_part:
        break;
    }
  }
  return text.toString();
}

String joined_texts(const std::vector<Type>& types, const std::optional<Class_Generic>& context,
                    python_stub_names* names, bool simplify) {
  // With simplify false, each type is written as given, keeping the error and lazy parts at its
  // top level.
  string_builder text;
  bool first = true;
  for (const Type& type : types) {
    if (!first) text.append(u", ");
    first = false;
    text.append(simplify ? python_type_text(type, context, names) : raw_type_text(type, context, names));
  }
  return text.toString();
}

}  // namespace

// Specialisations of the listed generics take their definition's name, so a tuple specialisation
// is "tuple" here. Callable specialisations are caught earlier, and specialisations of other
// generics get nothing.
std::optional<String> python_standard_name(const Class_Generic& cls) {
  const auto is = [&](const Class_Generic& other) { return cls.same(other); };
  if (is(Boolean::getClass())) return String(u"bool");
  if (is(ByteArray::getClass())) return String(u"bytes");
  if (is(I_Invokable_Generic::getClass()) || is_specialisation_of(cls, I_Invokable_Generic::getClass())) {
    return String(u"Callable");
  }
  if (is(Date::getClass())) return String(u"date");
  if (is(DateTime::getClass())) return String(u"datetime");
  if (is(Decimal::getClass())) return String(u"Decimal");
  if (is(I_Iterable_Generic::getClass())) return String(u"Iterable");
  if (is(I_Iterator_Generic::getClass())) return String(u"Iterator");
  // Any class with the exception trait is "Exception", tested before the collection names.
  if (cls.hasTrait(trait_exception)) return String(u"Exception");
  if (is(Float::getClass())) return String(u"float");
  if (is(Integer::getClass())) return String(u"int");
  if (cls.isSpecialisation()) {
    const Class_Generic definition = cls.genericDefinition();
    for (const Class_Generic& generic :
         {I_Iterable_Generic::getClass(), I_Iterator_Generic::getClass(), I_Map_Generic::getClass(),
          I_MutableMap_Generic::getClass(), I_Tuple_Generic::getClass(), Tuple_Generic::getClass()}) {
      // The definition is no specialisation, so this recursion stops after one step.
      if (definition.same(generic)) return python_standard_name(definition);
    }
  }
  if (is(I_Tuple_Generic::getClass()) || is(Tuple_Generic::getClass())) return String(u"tuple");
  if (is(I_MutableMap_Generic::getClass())) return String(u"MutableMapping");
  if (is(I_Map_Generic::getClass())) return String(u"Mapping");
  if (is(I_MutableSequence_Generic::getClass())) return String(u"MutableSequence");
  if (is(I_Sequence_Generic::getClass())) return String(u"Sequence");
  if (is(Time::getClass())) return String(u"time");
  if (is(I_MutableSet_Generic::getClass())) return String(u"MutableSet");
  if (is(I_Set_Generic::getClass())) return String(u"Set");
  if (is(None::getClass())) return String(u"None");
  if (is(String::getClass())) return String(u"str");
  return std::nullopt;
}

String python_class_text(const Class_Generic& cls, const std::optional<Class_Generic>& context,
                         python_stub_names* names) {
  const auto is = [&](const Class_Generic& other) { return cls.same(other); };
  if (is(Boolean::getClass())) return name_ref(u"bool", names);
  if (is(ByteArray::getClass())) return name_ref(u"bytes", names);
  if (is(Float::getClass())) return name_ref(u"float", names);
  if (is(Integer::getClass())) return name_ref(u"int", names);
  if (is(JsonObject::getClass())) return name_ref(u"dict", names);
  if (is(List_Generic::getClass())) return name_ref(u"list", names);
  // The host has no type variables, so a class is "Self" only by being the
  // class written.
  if (context && is(*context)) return name_ref(u"Self", names);
  // List<T> is written "List[T]" with its first parameter simplified; with no parameters it is
  // "List[Any]".
  if (is_specialisation_of(cls, List_Generic::getClass())) {
    const std::vector<Type> parameters = cls.parameters();
    const String element = parameters.empty() ? name_ref(u"Any", names) : python_type_text(parameters.front(), context, names);
    return String(name_ref(u"List", names).str() + u"[" + element.str() + u"]");
  }
  if (is(String::getClass())) return name_ref(u"str", names);
  if (is(I_Tuple_Generic::getClass()) || is(Tuple_Generic::getClass())) return name_ref(u"tuple", names);
  // Every argument is written, without simplification: Tuple<Integer,String> becomes "tuple[int,
  // str]".
  if (is_specialisation_of(cls, I_Tuple_Generic::getClass()) || is_specialisation_of(cls, Tuple_Generic::getClass())) {
    return String(name_ref(u"tuple", names).str() + u"[" + joined_texts(cls.parameters(), context, names, false).str() + u"]");
  }
  // The remaining standard names (Callable, Sequence, date, ...) go through name_ref so they are
  // qualified or recorded.
  if (const auto standard = python_standard_name(cls)) return name_ref(standard->view(), names);
  // With class_text set, a specialisation is written as its generic definition, without its
  // arguments.
  if (names && names->class_text) return names->class_text(cls.isSpecialisation() ? cls.genericDefinition() : cls);
  if (!cls.isSpecialisation()) return cls.name();
  const std::vector<Type> parameters = cls.parameters();
  String name = cls.genericDefinition().name();
  // A specialisation whose arguments are all Any or untyped is written bare: Foo<Any> is "Foo",
  // Foo<Integer> is "Foo[int]".
  const bool all_open = std::all_of(parameters.begin(), parameters.end(),
                                    [](const Type& parameter) { return parameter.isAny() || parameter.isUntyped(); });
  if (all_open) return name;
  return String(name.str() + u"[" + joined_texts(parameters, context, names, false).str() + u"]");
}

// Example: Integer|Error has two parts; Integer is kept and Error dropped, giving Integer. A
// Lazy<T> part is replaced by T's parts.
Type python_simplified_type(const Type& type) {
  if (type.parts().size() <= 1) return type;
  if (is_error_or_none(type)) return Type::none();
  const Class_Generic error = Error::getClass();
  const Class_Generic lazy = Lazy_Generic::getClass();
  std::vector<Type> kept;
  bool changed = false;
  for (const Type::part& p : type.parts()) {
    if (p.kind == Type::part_kind::class_part) {
      const Class_Generic cls = *Class_Generic::cast(p.value);
      // Parts dropped outright: classes Error is an ancestor of, and the plain Lazy class.
      if (error.isAncestor(cls) || cls.same(lazy)) {
        changed = true;
        continue;
      }
      if (is_specialisation_of(cls, lazy)) {
        changed = true;
        const std::vector<Type> arguments = cls.parameters();
        if (!arguments.empty()) {
          for (const Type::part& inner : arguments.front().parts()) kept.push_back(part_type(inner));
          // An argument with no parts is kept whole rather than lost.
          if (arguments.front().parts().empty()) kept.push_back(arguments.front());
        }
        continue;
      }
    }
    kept.push_back(part_type(p));
  }
  // When every part was dropped, such as Error|Lazy, the original type is returned rather than an
  // empty union.
  if (!changed || kept.empty()) return type;
  return Type::union_of(kept);
}

String python_type_text(const Type& type, const std::optional<Class_Generic>& context, python_stub_names* names) {
  return raw_type_text(python_simplified_type(type), context, names);
}

String python_result_annotation(const Type& type, const std::optional<Class_Generic>& context,
                                python_stub_names* names) {
  // Also after simplification, so that an enum behind an error or a lazy
  // value is an int as well.
  for (const Type& candidate : {type, python_simplified_type(type)}) {
    const std::optional<Class_Generic> cls = candidate.toClass();
    if (!cls) continue;
    if (Boxed_Generic::getClass().isAncestor(*cls) || Class_Generic::getClass().isAncestor(*cls)) {
      return name_ref(u"Any", names);
    }
    // A string enum is an enum too: it is tested first.
    if (I_StringEnum::getClass().isAncestor(*cls)) return name_ref(u"str", names);
    if (I_Enum::getClass().isAncestor(*cls)) return name_ref(u"int", names);
    // A class with I_Map as an ancestor is written "dict", not "Mapping".
    if (I_Map_Generic::getClass().isAncestor(*cls)) return name_ref(u"dict", names);
  }
  // When nothing matched, the general text is written, and the type is simplified again there.
  return python_type_text(type, context, names);
}

}  // namespace vesk::python
