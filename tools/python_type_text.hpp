// Python annotation text for host types and classes, shared by the stub
// generator and the language service.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk::python {

using python_name_set = std::set<std::u16string>;

// What a stub module needs to know about the names its texts use.
struct python_stub_names {
  // Names of the module's own classes: a typing or builtin name among them
  // is written qualified ("typing.List", "builtins.str").
  python_name_set shadowed;
  // Filled in: the names from typing, datetime and decimal the texts used,
  // so that the module imports only those; "typing" when a text was
  // qualified with it, "import datetime" ("import decimal") when with
  // "_datetime" ("_decimal"), the module imported under that name.
  python_name_set used;
  // The text of a class without a standard name, as the stub module can
  // reach it (its own name, or one qualified by an imported module); set,
  // it also stands for the generic definition of a specialisation, whose
  // arguments are left out: stub classes take none.
  std::function<String(const Class_Generic&)> class_text;
};

// The Python type name of a host class ("int", "Sequence", "date", ...);
// nothing for a class without one.
std::optional<String> python_standard_name(const Class_Generic& cls);

// The text of a class in an annotation; `context` is the class being
// written, whose own name is "Self" (none: no class is).
String python_class_text(const Class_Generic& cls, const std::optional<Class_Generic>& context = std::nullopt,
                         python_stub_names* names = nullptr);

// A type without its error and laziness parts: what a caller gets once
// errors are handled and lazy values forced.
Type python_simplified_type(const Type& type);

// The annotation text of a type: simplified, then written with the class
// texts of its parts.
String python_type_text(const Type& type, const std::optional<Class_Generic>& context = std::nullopt,
                        python_stub_names* names = nullptr);

// The annotation of a member's result: classes Python sees as plain values
// (boxed values, classes, enums, maps) first, then the type text.
String python_result_annotation(const Type& type, const std::optional<Class_Generic>& context,
                                python_stub_names* names = nullptr);

}  // namespace vesk::python
