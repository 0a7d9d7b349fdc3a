// Stub text for host modules built here, member by member.
#include "tools/stub_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "language/evaluation.hpp"
#include "tools/python_identifier.hpp"
#include "tools/python_type_text.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {
namespace {

// Builds a class in the module named by `module`, so that stubs_of(module) later finds it among
// that module's classes. Each base is added as its own entry before the module entry. The result
// of cast is dereferenced without a check, so defclass_impl must yield a class.
Class_Generic make_class(const std::string& module, const std::string& name, const std::vector<Class_Generic>& bases = {}) {
  class_builder_base builder(name);
  for (const Class_Generic& base : bases) builder.add_entry(entry_bases, base);
  builder.add_entry(entry_module, std::string_view(module));
  return *Class_Generic::cast(builder.defclass_impl());
}

// Builds an invokable whose parameters carry names only, with no types, and whose body returns an
// empty Any. The stub generator reads only the signature and the result type, so the body is never
// run here. `independent` goes straight to make_function; add_method uses it to mark members that
// take no receiver.
I_Invokable_Generic function(const char16_t* name, const Type& result, const std::vector<const char16_t*>& parameters,
                             bool independent) {
  std::vector<Parameter> list;
  list.reserve(parameters.size());
  for (const char16_t* parameter : parameters) list.emplace_back(String(parameter));
  return make_function(String(name), Signature(result, std::move(list)),
                       [](std::span<const Any> /*arguments*/) { return Any(); }, independent);
}

// `parameters` is taken by value, so putting u"self" in front leaves the caller's list unchanged.
// For example, add_method(sample, "run", ..., {u"lambda", u"count"}) gives the parameters self,
// lambda, count, which the expected stub writes as "run(self, lambda_, count)". Independent
// members get no self; "make" is written as a static method taking only name.
void add_method(const Class_Generic& cls, const char* name, const Type& result,
                std::vector<const char16_t*> parameters = {}, bool independent = false) {
  if (!independent) parameters.insert(parameters.begin(), u"self");
  cls.add_class_method_unsafe(method_ident_untyped::literal(name),
                              function(String::fromUTF8(name).str().c_str(), result, parameters, independent));
}

// Gives the property a getter only, named "get" and taking self, and no setter. This is why each
// host property below is written as a single @builtins.property definition with no setter line.
void add_property(const Class_Generic& cls, const char* name, const Type& type) {
  cls.add_class_property_unsafe(property_ident_untyped::literal(name),
                                Property(function(u"get", type, {u"self"}, false)));
}

// Looks the module up by its name and forces and casts the result without checking it, so the name
// must resolve to a module. Any class made with make_class under that name is therefore part of
// the text.
String stubs_of(const char* name) { return python_generate_stubs(*Module::cast(force(get_module(name)))); }

Type type_of(const Class_Generic& cls) { return Type::of(cls); }

// These are the first lines of a stub when the module's own classes shadow nothing. The shadow
// test shows a different start: List leaves the typing import and "import typing" is added.
constexpr const char* header = "from typing import Any, List, Optional, Self\nimport builtins\n";

// No class is ever made under "stub_case.empty", so the output is the header and nothing more, not
// even a blank line.
TEST(StubGeneratorTest, ModuleWithoutClassesGivesTheTwoHeaderLines) {
  EXPECT_EQ(stubs_of("stub_case.empty").toUTF8(), header);
}

TEST(StubGeneratorTest, MembersAreAnnotatedByTheirResultTypes) {
  const char* module = "stub_case.members";
  // Subclasses of the enum classes are not written as classes of their own. The expected text
  // types properties of Colour as 'int' and of Mode as 'str'.
  const Class_Generic colour = make_class(module, "Colour", {I_Enum::getClass()});
  const Class_Generic mode = make_class(module, "Mode", {I_StringEnum::getClass()});
  const Class_Generic hidden = make_class(module, "Hidden");
  // Hidden has only underscore members. Those are left out, so the class is written with just
  // "pass", yet the class itself is still written.
  add_method(hidden, "_helper", Type::of(Integer::getClass()));
  add_property(hidden, "_secret", Type::of(String::getClass()));
  const Class_Generic sample = make_class(module, "Sample");
  const Type integer = Type::of(Integer::getClass());
  const Type text = Type::of(String::getClass());
  const Type error = Type::of(Error::getClass());
  const Type lazy_integer = Type::of(Lazy_Generic::genericInstance(integer));

  // Although it is independent and returns Sample, __init__ is written with self and a 'None'
  // result. This differs from "make" below, which gets the static-method form.
  add_method(sample, "__init__", Type::of(sample), {u"name"}, true);
  // "class" is a Python keyword, and the expected text has no line for it. The keyword property
  // "from" is left out the same way.
  add_method(sample, "class", integer);
  // The union of Error and none reduces to 'None'. The parameter named lambda, a keyword, is
  // written as lambda_ rather than dropped.
  add_method(sample, "run", Type::union_of({error, Type::none()}), {u"lambda", u"count"});
  // The Lazy and Error alternatives fall away, so the union of integer, Lazy[integer] and Error
  // reads as 'int'.
  add_method(sample, "count", Type::union_of({integer, lazy_integer, error}));
  // A method returning its own class is written 'Self'. The independent "make" returning the same
  // class is written 'Sample' instead.
  add_method(sample, "copy", Type::of(sample));
  add_method(sample, "make", Type::of(sample), {u"name"}, true);
  add_method(sample, "find", Type::option(text), {u"key"});
  add_method(sample, "either", Type::union_of({integer, text}));
  add_method(sample, "anything", Type::untyped());
  add_method(sample, "fails", error);
  add_property(sample, "from", integer);
  add_property(sample, "names", type_of(List_Generic::genericInstance(text)));
  add_property(sample, "pair", type_of(Tuple_Generic::genericInstance({integer, text})));
  add_property(sample, "colour", type_of(colour));
  add_property(sample, "mode", type_of(mode));
  // Error drops out of the union, leaving the enum-backed Mode, which is written as 'str'.
  add_property(sample, "later_mode", Type::union_of({type_of(mode), error}));
  // Date, Decimal, sequences and invokables bring the extra import lines seen in the expected
  // text. Those are the "from typing import Callable, Sequence" line and the datetime and decimal
  // imports.
  add_property(sample, "when", type_of(Date::getClass()));
  add_property(sample, "price", type_of(Decimal::getClass()));
  add_property(sample, "items", type_of(I_Sequence_Generic::getClass()));
  add_property(sample, "callback", type_of(I_Invokable_Generic::genericInstance(integer)));
  add_property(sample, "table", type_of(HashMap_Generic::genericInstance(text, integer)));
  // The class of classes has no Python name, so it is written 'Any'. The hash map is written
  // 'dict', with its type arguments dropped.
  add_property(sample, "kind", type_of(Class_Generic::getClass()));
  add_property(sample, "data", type_of(ByteArray::getClass()));

  // Sample comes before Hidden, and neither refers to the other. The enum classes, Colour and
  // Mode, add no class block of their own.
  EXPECT_EQ(stubs_of(module).toUTF8(),
            std::string(header) +
                "from typing import Callable, Sequence\n"
                "from datetime import date\n"
                "from decimal import Decimal\n"
                "\nclass Sample:\n"
                "\tdef __init__(self, name) -> 'None': ...\n"
                "\tdef run(self, lambda_, count) -> 'None': ...\n"
                "\tdef count(self) -> 'int': ...\n"
                "\tdef copy(self) -> 'Self': ...\n"
                "\t@builtins.staticmethod\n"
                "\tdef make(name) -> 'Sample': ...\n"
                "\tdef find(self, key) -> 'Optional[str]': ...\n"
                "\tdef either(self) -> 'int|str': ...\n"
                "\tdef anything(self) -> 'Any': ...\n"
                "\tdef fails(self) -> 'Exception': ...\n"
                "\t@builtins.property\n\tdef names(self) -> 'List[str]': ...\n"
                "\t@builtins.property\n\tdef pair(self) -> 'tuple[int, str]': ...\n"
                "\t@builtins.property\n\tdef colour(self) -> 'int': ...\n"
                "\t@builtins.property\n\tdef mode(self) -> 'str': ...\n"
                "\t@builtins.property\n\tdef later_mode(self) -> 'str': ...\n"
                "\t@builtins.property\n\tdef when(self) -> 'date': ...\n"
                "\t@builtins.property\n\tdef price(self) -> 'Decimal': ...\n"
                "\t@builtins.property\n\tdef items(self) -> 'Sequence': ...\n"
                "\t@builtins.property\n\tdef callback(self) -> 'Callable': ...\n"
                "\t@builtins.property\n\tdef table(self) -> 'dict': ...\n"
                "\t@builtins.property\n\tdef kind(self) -> 'Any': ...\n"
                "\t@builtins.property\n\tdef data(self) -> 'bytes': ...\n"
                "\nclass Hidden:\n"
                "\tpass\n");
}

// Each class comes after the classes its members' results name, as far as
// those references allow; the others move to the front.
TEST(StubGeneratorTest, ClassesFollowTheClassesTheyReferTo) {
  const char* module = "stub_case.order";
  const Class_Generic a = make_class(module, "A");
  const Class_Generic b = make_class(module, "B");
  const Class_Generic c = make_class(module, "C");
  const Class_Generic d = make_class(module, "D");
  // A's method returns Optional[C], so C must come before A. Likewise D's property, the union of B
  // and Error, puts B before D.
  add_method(a, "c", Type::option(type_of(c)));
  add_property(d, "b", Type::union_of({type_of(b), Type::of(Error::getClass())}));
  // Because _private is not written, its reference to A does not count. D is free to come before
  // A, and the expected order below is C, B, D, A.
  add_method(d, "_private", type_of(a));  // not shown, so no reference

  const std::string text = stubs_of(module).toUTF8();
  std::vector<std::size_t> at;
  // Each header is searched with its leading newline, so that, for example, "class A:" is not
  // matched inside another text.
  for (const char* name : {"\nclass C:", "\nclass B:", "\nclass D:", "\nclass A:"}) at.push_back(text.find(name));
  for (std::size_t i = 0; i < at.size(); ++i) {
    // ASSERT stops at the first missing header, so npos never reaches the ordering comparison.
    // Compared there, npos would pass as a position after every other.
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << text;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << text;
    }
  }
}

// Names Python cannot use as the host does: keywords, names of typing and
// builtins taken by the module's own classes, receivers left unnamed.
TEST(StubGeneratorTest, ShadowedAndUnnamedThingsStayValidPython) {
  const char* module = "stub_case.shadow";
  // The class names List and str clash with typing and builtins names. A class named None, a
  // keyword, is left out of the expected text entirely.
  const Class_Generic list = make_class(module, "List");
  make_class(module, "None");
  const Class_Generic str = make_class(module, "str");
  add_property(list, "names", type_of(List_Generic::genericInstance(Type::of(String::getClass()))));
  add_property(list, "any", Type::untyped());
  add_property(str, "length", Type::of(Integer::getClass()));
  add_method(str, "upper", Type::of(String::getClass()));
  // The method is added through the class's value with a signature naming only "value", with no
  // receiver. The expected stub still writes it as "insert(self, value)".
  const_cast<object_value_class&>(str.impl())
      .add_method(method_ident_untyped::literal("insert"), method_builder_base("insert").signature("value").function(true),
                  true);

  // Because the module defines str and List, builtin and typing names are qualified
  // ('builtins.str', 'typing.List[...]'). List is no longer imported from typing, and "import
  // typing" is added. The property named any is still written.
  EXPECT_EQ(stubs_of(module).toUTF8(),
            "from typing import Any, Optional, Self\n"
            "import builtins\n"
            "import typing\n"
            "\nclass str:\n"
            "\tdef insert(self, value) -> 'Any': ...\n"
            "\tdef upper(self) -> 'builtins.str': ...\n"
            "\t@builtins.property\n\tdef length(self) -> 'int': ...\n"
            "\nclass List:\n"
            "\t@builtins.property\n\tdef names(self) -> 'typing.List[builtins.str]': ...\n"
            "\t@builtins.property\n\tdef any(self) -> 'Any': ...\n");
}

// As the host and Python scripts reach it: through module vesk.python.
TEST(StubGeneratorTest, RegisteredFunctionTakesModulesOnly) {
  // The generator is also reached as a registered function of module vesk.python. This test checks
  // its signature, its doc text and its behaviour on a module and a non-module.
  const Module python_module = *Module::cast(force(get_module("vesk.python")));
  const std::optional<Any> found = python_module.functions().find(String(u"python_generate_stubs"));
  ASSERT_TRUE(found);
  const I_Invokable_Generic function = *I_Invokable_Generic::cast(*found);
  EXPECT_EQ(function.signature().toString(signature_names), u"module");
  EXPECT_EQ(function.doc(), u"Generates Python stubs for the given VESK module.");
  // An Error for an argument that is no module.
  EXPECT_TRUE(python_simplified_type(function.resultType()) == Type::of(String::getClass()));

  const Module empty = *Module::cast(force(get_module("stub_case.called")));
  EXPECT_EQ(String::cast(force(function(empty)))->toUTF8(), header);
  // A String naming the module is not a module, so the call gives an Error value rather than
  // looking the name up.
  EXPECT_TRUE(Error::cast(force(function(String(u"stub_case.called")))));
  // The empty module's stub is the header, which holds "import" twice: in "from typing import" and
  // in "import builtins". So count gives 2, and value_or's -1 makes a non-integer result fail the
  // check.
  const Any from_python = force(evaluate_expr(
      String(u"vesk.python.python_generate_stubs(stub_case.called).count('import')"), Any(), Any()));
  EXPECT_EQ(Integer::cast(from_python).value_or(Integer(-1)).value(), 2);
}

// A Python module made here, as Python code hands it to the registered
// function.
String stubs_of_python_module(const char* name, const char* source) {
  // The locals map passes name and source into the Python snippet. The snippet executes source
  // inside a new module and registers it in sys.modules under name before handing it over, as the
  // generator takes modules only as imported.
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"name"), String::fromUTF8(name));
  locals.put(String(u"source"), String::fromUTF8(source));
  const Any text = force(evaluate(String(u"import sys, types\n"
                                         u"module = types.ModuleType(name)\n"
                                         u"exec(source, module.__dict__)\n"
                                         u"sys.modules[name] = module\n"
                                         u"return vesk.python.python_generate_stubs(module)\n"),
                                  locals, Any(), Any()));
  // An Error becomes text starting "Error: ", and any other non-string becomes "not a text". So a
  // failing case shows the cause in the test output instead of crashing on a cast.
  if (const auto error = Error::cast(text)) return String(u"Error: " + error->message().str());
  return String::cast(text).value_or(String(u"not a text"));
}

// Python classes and functions as a checker must read them: methods by
// their kind, valid names only, each class once, other modules imported.
TEST(StubGeneratorTest, PythonModulesAreWrittenAsPythonSeesThem) {
  // The source mixes valid members with ones Python could not read back, such as names with a
  // space or starting with a digit, an alias, a renamed type, and classes named like the
  // decorators. It also includes an import under another name.
  const std::string text = stubs_of_python_module("stub_case_python", R"(
import collections
class Shop:
    def add(self, item, price, quantity=1) -> float: return 0.0
    @staticmethod
    def make(name): return Shop()
    @classmethod
    def build(cls, size=0): return cls()
    @property
    def owner(self): return ''
    @owner.setter
    def owner(self, value): pass
    @property
    def total(self): return 0.0
    def ordered(self) -> collections.OrderedDict: return collections.OrderedDict()
    def _hidden(self): pass
Alias = Shop
setattr(Shop, 'a b', lambda self: 0)
setattr(Shop, '1st', lambda self: 0)
Renamed = type('method-wrapper', (), {})
def opened(shop, when=None) -> Shop: return shop
def builtins(): pass
Number = int
import datetime as when
Day = when.date
class staticmethod: pass
class property: pass
)").toUTF8();
  // `present` tells the loop whether each line must be found or must be absent, so absences such
  // as a skipped name are checked by the same loop.
  const struct {
    const char* label;
    const char* line;
    bool present;
  } cases[] = {
      {"decorators are qualified", "\t@builtins.staticmethod\n\tdef make(name) -> 'Any': ...\n", true},
      {"the module's own classes of those names", "\nclass staticmethod:\n\tpass\n", true},
      {"an unqualified decorator", "\t@staticmethod", false},
      {"an instance method takes self", "\tdef add(self, item, price, quantity=...) -> 'float': ...\n", true},
      {"a class method", "\t@builtins.classmethod\n\tdef build(cls, size=...) -> 'Any': ...\n", true},
      {"a property with a setter",
       "\t@builtins.property\n\tdef owner(self) -> 'Any': ...\n\t@owner.setter\n\tdef owner(self, value) -> None: ...\n",
       true},
      {"a read-only property", "\tdef total(self) -> 'Any': ...\n\n", true},
      {"a class of another module, imported", "import python.collections as _python_collections\n", true},
      {"and named through its module", "\tdef ordered(self) -> '_python_collections.OrderedDict': ...\n", true},
      {"an alias", "\nAlias = Shop\n", true},
      {"the class once", "class Alias", false},
      {"by the module's name for it", "\nclass Renamed:\n\tpass\n", true},
      {"an invalid class name", "method-wrapper", false},
      {"an invalid method name", "a b", false},
      {"a method name that is no identifier", "1st", false},
      {"a private member", "_hidden", false},
      {"a module function with a default", "\ndef opened(shop, when=...) -> 'Shop': ...\n", true},
      {"a function hiding the module the decorators use", "def builtins", false},
      {"a class of the builtin table, as Python's", "\nfrom builtins import int as Number\n", true},
      {"another one", "\nfrom datetime import date as Day\n", true},
      {"not under its host name", "Integer", false},
      {"nor the other", "Date", false},
  };
  // Every case is checked and reported with its label and the whole text, even after an earlier
  // case fails.
  for (const auto& c : cases) {
    EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << c.label << "\n" << text;
  }
  // The first and last positions are equal only if "class Shop:" occurs at most once. The alias is
  // written as an assignment, not as a second class.
  EXPECT_EQ(text.find("\nclass Shop:"), text.rfind("\nclass Shop:")) << text;
}

// Python callables take what Python lets them: variadic parameters, those
// given by position or by keyword only, and each one's own default.
TEST(StubGeneratorTest, PythonParametersKeepTheirKinds) {
  // The source covers every parameter kind. lie's signature is built with validation turned off,
  // so a default comes before a parameter without one, which Python could not write itself.
  const std::string text = stubs_of_python_module("stub_case_kinds", R"(
import inspect
def join(a, *p): pass
def posonly(a, /, b, *args, c, d=3, **kw): pass
def mixed(a=1, *, b): pass
def lie(a, b): pass
first = inspect.Parameter('a', inspect.Parameter.POSITIONAL_OR_KEYWORD, default=1)
lie.__signature__ = inspect.Signature([first, inspect.Parameter('b', inspect.Parameter.POSITIONAL_OR_KEYWORD)],
                                      __validate_parameters__=False)
class K:
    def spread(self, *args): pass
    def only(self, /, a): pass
    @classmethod
    def make(cls, *parts, **options): pass
)").toUTF8();
  // Only presence is checked here. Each line must appear exactly as given, including "=..." in
  // place of each default value.
  const struct {
    const char* label;
    const char* line;
  } cases[] = {
      {"a variadic one", "\ndef join(a, *p) -> 'Any': ...\n"},
      {"every kind", "\ndef posonly(a, /, b, *args, c, d=..., **kw) -> 'Any': ...\n"},
      {"a default before a parameter without one", "\ndef mixed(a=..., *, b) -> 'Any': ...\n"},
      {"a signature Python could not write, as the host has it", "\ndef lie(a, b) -> 'Any': ...\n"},
      {"a method's", "\tdef spread(self, *args) -> 'Any': ...\n"},
      {"a receiver by position only", "\tdef only(self, /, a) -> 'Any': ...\n"},
      {"a class method's", "\t@builtins.classmethod\n\tdef make(cls, *parts, **options) -> 'Any': ...\n"},
  };
  // A missing line reports its label and the full text, so one run shows every kind that went
  // wrong.
  for (const auto& c : cases) {
    EXPECT_NE(text.find(c.line), std::string::npos) << c.label << "\n" << text;
  }
}

// Python reads a name in its NFKC form ("\uFB01le" is "file", fullwidth
// "if" is the keyword): a name that changes so is not written as it is,
// where it would define another name, or the same one twice.
TEST(StubGeneratorTest, NamesPythonWouldReadAsOthersAreNotWritten) {
  // setattr and globals() add names that a plain def or class could not. Setting p._name replaces
  // each parameter's name after construction, so names that inspect would not accept reach the
  // generator.
  const std::string text = stubs_of_python_module("stub_case_normalised", "import inspect\n"
                                                  "class A:\n"
                                                  "    def file(self) -> int: return 1\n"
                                                  "setattr(A, '\uFB01le', lambda self: 'x')\n"
                                                  "setattr(A, '\uFF49\uFF46', lambda self: 'x')\n"
                                                  "class H: pass\n"
                                                  "globals()['\u210C'] = type('\u210C', (), {})\n"
                                                  "def g(a, b, c): pass\n"
                                                  "names = iter(['\uFF49\uFF46', '\uFF42', 'b'])\n"
                                                  "params = [inspect.Parameter('p', inspect.Parameter.POSITIONAL_OR_KEYWORD)\n"
                                                  "          for _ in range(3)]\n"
                                                  "for p in params: p._name = next(names)\n"
                                                  "g.__signature__ = inspect.Signature(params, __validate_parameters__=False)\n")
                               .toUTF8();
  // g's names become, in NFKC, the keyword "if", then b, then b. The first is renamed _0 as a
  // keyword, and the second _1 because it would repeat the third. The third is kept as b, giving
  // "g(_0, _1, b)".
  const struct {
    const char* label;
    const char* line;
    bool present;
  } cases[] = {
      {"the plain name", "\tdef file(self) -> 'int': ...\n", true},
      {"a ligature", "\xEF\xAC\x81le", false},
      {"a keyword in fullwidth letters", "\xEF\xBD\x89\xEF\xBD\x86(self", false},
      {"a class of the plain name", "\nclass H:\n", true},
      {"a class read as it", "\xE2\x84\x8C", false},
      {"parameters read as others, renamed", "\ndef g(_0, _1, b) -> 'Any': ...\n", true},
  };
  // The ligature, fullwidth and H-like names are searched in the UTF-8 output and must not appear
  // anywhere, not just as definitions.
  for (const auto& c : cases) {
    EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << c.label << "\n" << text;
  }
}

// A module the catalogue has not loaded yet is loaded, under its name there.
TEST(StubGeneratorTest, PythonModulesAreLoadedIntoTheCatalogue) {
  // This precondition makes the test show loading by the generator, not a module already in the
  // catalogue from an earlier test.
  ASSERT_FALSE(find_module(String(u"python.stub_case_loaded")));
  const std::string text = stubs_of_python_module("stub_case_loaded", "class Loaded:\n    pass\n").toUTF8();
  EXPECT_NE(text.find("\nclass Loaded:\n"), std::string::npos) << text;
  // After the call, the catalogue holds the module under its name prefixed with "python.", and the
  // module has the class that was defined in the source.
  const auto module = find_module(String(u"python.stub_case_loaded"));
  ASSERT_TRUE(module);
  EXPECT_TRUE(module->classes().find(String(u"Loaded")));

  // python.collections is reached by its catalogue name from an expression. The result is
  // displayed on failure, so an Error shows its text.
  const Any standard = force(evaluate_expr(String(u"vesk.python.python_generate_stubs(python.collections)"), Any(), Any()));
  ASSERT_TRUE(String::cast(standard)) << display(standard).toUTF8();
  EXPECT_NE(String::cast(standard)->toUTF8().find("\nclass OrderedDict:\n"), std::string::npos);
  // A list is no module. The call gives an Error value, which the expression returns, rather than
  // raising.
  const Any other = force(evaluate_expr(String(u"vesk.python.python_generate_stubs([1])"), Any(), Any()));
  EXPECT_TRUE(Error::cast(other));
  // Not "json" under another name.
  const Any cut = force(evaluate(String(u"import sys, types\n"
                                        u"module = types.ModuleType('json\\x00cut')\n"
                                        u"sys.modules[module.__name__] = module\n"
                                        u"return vesk.python.python_generate_stubs(module)\n"),
                                 Any(), Any(), Any()));
  EXPECT_TRUE(Error::cast(cut)) << display(cut).toUTF8();
}

// The very module handed over, never another one found by its name: a
// module is taken only as imported under its name, and its name is not
// imported again, which might run a program.
TEST(StubGeneratorTest, PythonModulesAreTakenOnlyAsImportedUnderTheirNames) {
  // Each name belongs to a fresh, empty module that is not the one sys.modules (or the catalogue)
  // holds under that name. The generator must refuse it rather than use the other one.
  const struct {
    const char* label;
    const char* name;  // of a module that is not the one imported (or catalogued) under it
  } cases[] = {
      {"an importable name not imported yet", "wave"},
      {"an imported one", "json"},
      {"a catalogued one", "collections"},
  };
  for (const auto& c : cases) {
    HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
    locals.put(String(u"name"), String::fromUTF8(c.name));
    // "json" is imported first, so there is a real module under that name. `imported` records
    // whether the name was in sys.modules before the call. " (imported)" is appended only when the
    // call itself put the name there.
    const Any result = force(evaluate(String(u"import sys, types\n"
                                             u"if name == 'json': import json\n"
                                             u"imported = name in sys.modules\n"
                                             u"module = types.ModuleType(name)\n"
                                             u"class Mine: pass\n"
                                             u"module.Mine = Mine\n"
                                             u"try:\n"
                                             u"    text = vesk.python.python_generate_stubs(module)\n"
                                             u"except Exception as error:\n"
                                             u"    text = 'refused: ' + str(error)\n"
                                             u"return text.split('\\n')[0] + ('' if imported or name not in sys.modules\n"
                                             u"                             else ' (imported)')\n"),
                                      locals, Any(), Any()));
    const std::string text = display(result).toUTF8();
    // rfind from position 0 tests that the first line starts with "refused: ", meaning the call
    // raised instead of returning stubs.
    EXPECT_EQ(text.rfind("refused: ", 0), 0U) << c.label << ": " << text;
    EXPECT_EQ(text.find("(imported)"), std::string::npos) << c.label << ": " << text;
  }
  // Nor a module without a name.
  for (const char* unname : {"module.__name__ = 5", "del module.__name__"}) {
    HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
    locals.put(String(u"unname"), String::fromUTF8(unname));
    const Any result = force(evaluate(String(u"import types\n"
                                             u"module = types.ModuleType('stub_case_nameless')\n"
                                             u"exec(unname)\n"
                                             u"try:\n"
                                             u"    vesk.python.python_generate_stubs(module)\n"
                                             u"except Exception as error:\n"
                                             u"    return type(error).__name__ + ': ' + str(error)\n"),
                                      locals, Any(), Any()));
    EXPECT_EQ(display(result).toUTF8(), "RuntimeError: The module has no name.") << unname;
  }
}

// The words of a Python expression giving a list of str.
std::vector<std::string> words_of(const char16_t* expression) {
  // The list is joined with '|' in Python and split back here. Example: "a|b" gives "a" at bar 1,
  // then "b" at bar 3, and start 4 ends the loop. A word holding '|' would be split, and an empty
  // list gives no words.
  const Any joined = force(evaluate_expr(String(u"'|'.join(" + std::u16string(expression) + u")"), Any(), Any()));
  const std::string text = display(joined).toUTF8();
  std::vector<std::string> words;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t bar = std::min(text.find('|', start), text.size());
    words.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return words;
}

// The keywords are the interpreter's own; soft keywords and the names of
// builtins are names.
TEST(PythonIdentifierTest, KeywordsAreThoseOfTheInterpreter) {
  // The size check keeps an empty or truncated list from passing vacuously. The same holds for the
  // lower bound of 100 on names below.
  const std::vector<std::string> keywords = words_of(u"__import__('keyword').kwlist");
  EXPECT_GT(keywords.size(), 30U);
  for (const std::string& word : keywords) EXPECT_TRUE(python_is_keyword(String::fromUTF8(word))) << word;
  // Soft keywords and builtin names must not count as keywords. Builtins that are keywords are
  // filtered out by iskeyword, so they are not checked as names.
  const std::vector<std::string> names =
      words_of(u"__import__('keyword').softkwlist + [name for name in dir(__import__('builtins'))"
               u" if not __import__('keyword').iskeyword(name)]");
  EXPECT_GT(names.size(), 100U);
  for (const std::string& name : names) EXPECT_FALSE(python_is_keyword(String::fromUTF8(name))) << name;
}

TEST(PythonTypeTextTest, NamesTheLanguageServiceShares) {
  const Type integer = Type::of(Integer::getClass());
  const Type text = Type::of(String::getClass());
  const Class_Generic own = make_class("stub_case.text", "Own");
  // `context` is the class a type is written from. A type naming that class is written 'Self', and
  // the same type without context is written 'Own'.
  const struct {
    const char* label;
    Type type;
    std::optional<Class_Generic> context;
    const char* expected;
  } cases[] = {
      {"result of a fallible operation", Type::union_of({integer, Type::of(Lazy_Generic::genericInstance(integer)),
                                                         Type::of(Error::getClass())}),
       std::nullopt, "int"},
      {"the context class", Type::of(own), own, "Self"},
      {"another class", Type::of(own), std::nullopt, "Own"},
      {"specialisation of a generic class", Type::of(Lazy_Generic::genericInstance(text)), std::nullopt, "Lazy[str]"},
      {"open specialisation", Type::of(Lazy_Generic::genericInstance(Type::untyped())), std::nullopt, "Lazy"},
      {"nested type", Type::union_of({Type::intersection_of({integer, text}), Type::none()}), std::nullopt,
       "int&str|None"},
      {"error or none", Type::union_of({Type::none(), Type::of(Error::getClass())}), std::nullopt, "None"},
      {"mapping", Type::of(I_MutableMap_Generic::genericInstance(text, integer)), std::nullopt, "MutableMapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(python_type_text(c.type, c.context).toUTF8(), c.expected);
  }

  // python_standard_name gives no name for JsonObject or for a class made here. Generic
  // specialisations map to their bare Python names.
  const struct {
    Class_Generic cls;
    std::optional<std::string> name;
  } names[] = {
      {Tuple_Generic::genericInstance({integer}), "tuple"},
      {I_Iterator_Generic::genericInstance(text), "Iterator"},
      {Error::getClass(), "Exception"},
      {DateTime::getClass(), "datetime"},
      {I_MutableSet_Generic::getClass(), "MutableSet"},
      {JsonObject::getClass(), std::nullopt},
      {own, std::nullopt},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.cls.name().toUTF8());
    const std::optional<String> name = python_standard_name(n.cls);
    // The optional String is turned into an optional std::string, so that a missing name compares
    // equal to std::nullopt and a present one compares by its text.
    EXPECT_EQ(name ? std::optional(name->toUTF8()) : std::nullopt, n.name);
  }
}

}  // namespace
}  // namespace vesk::python
