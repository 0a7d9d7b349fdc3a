/*
 * Tests how host values look and behave in Python once wrapped: which Python type a wrapper gets,
 * how attribute reads, writes and deletes reach properties, fields and methods, how arguments bind
 * in every Python and C API call form, and how iteration, equality, hashing and ordering defer to
 * the host. Host classes are built with the builders and cached in function-local statics, so each
 * helper returns the same class on every call. Each test hands values to Python through
 * `variables`, runs a snippet with `run`, and compares the displayed result or the error message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/python_test_support.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// Field identifiers that the cart lambdas use to read and write the "$items" and "$owner" fields;
// Python code reaches the same fields as `c.items` and `c.owner`, without the leading "$".
const field_ident_untyped f_items("$items");
const field_ident_untyped f_owner("$owner");

// A class of module app.shop: a constructor, a read-write property, a
// read-only property, a method with keyword-friendly parameters, a static
// method and a field.
Class_Generic cart_class() {
  // Built once in a function-local static, so every call returns the same class; the test at the
  // top relies on this for two carts to share one Python type, and the `empty` lambda can call
  // `cart_class()` again because it only runs after initialization has finished.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Cart")
          .add_entry(entry_doc, "A shopping cart.")
          .add_entry(entry_field, field_builder("$items", Type::of(Integer::getClass()), "Number of items."),
                     field_builder("$owner", Type::untyped(), "Who owns it."))
          .add_entry(entry_methods,
                     method_builder_base("$__init__")
                         .assign_func([](const Any& self, std::int64_t items) {
                           // The constructor stores its argument in the field; the default
                           // `Integer(0)` fills `items` when it is left out, so `Cart()` starts
                           // with zero items.
                           return self.setFieldValue(f_items, Integer(items));
                         })
                         .assign_defaults({Integer(0)})
                         .signature("items"),
                     method_builder_base("add")
                         .assign_func([](const Any& self, std::int64_t count, const String& note) {
                           // Reads the current count, adds `count`, stores the sum and returns
                           // "note:sum": with 2 items, `add(3)` stores 5 and returns "added:5",
                           // using the default note.
                           const std::int64_t now = Integer::cast(self.fieldValue(f_items))->value() + count;
                           self.setFieldValue(f_items, Integer(now));
                           return String(note.str() + u":" + Integer(now).toString().str());
                         })
                         .assign_defaults({String(u"added")})
                         .signature("count, note")
                         .assign_doc("Adds items."),
                     method_builder_base("_hidden").assign_func([](const Any&) { return std::int64_t{1}; }),
                     method_builder_base("empty")
                         .assign_func([] { return cart_class().create(); })
                         .independent()
                         .assign_doc("An empty cart."))
          .add_entry(entry_properties,
                     property_builder("count")
                         .assign_getter([](const Any& self) { return self.fieldValue(f_items); })
                         .assign_setter([](const Any& self, std::int64_t value) {
                           // The `count` property writes the same field that `items` names, so a
                           // change made through either one is visible through the other.
                           return self.setFieldValue(f_items, Integer(value));
                         })
                         .assign_doc("How many items."),
                     property_builder("label").assign_getter([](const Any&) { return String(u"cart"); }).assign_doc(
                         "A fixed label."))
          .add_entry(entry_module, "app.shop")
          .defclass_impl());
  return cls;
}

// Runs `code` as a function body with `locals` as its variables: the value of its `return` is the
// result, and a raised error comes back as a value that `message_of` reads.
Any run(const std::u16string& code, const Any& locals = {}) { return evaluate(String(code), locals, None(), None()); }

// Wrappers of two carts must share one Python type whose name, module and doc come from the host
// class.
TEST(WrapperTypeTest, ClassesOfModulesGetNamedSharedTypes) {
  const Any first = cart_class().create();
  const Any second = cart_class().create();
  gil_guard gil;
  py_ref a = py_ref::steal(to_python(first));
  py_ref b = py_ref::steal(to_python(second));
  EXPECT_EQ(Py_TYPE(a.get()), Py_TYPE(b.get()));
  // The type name joins "vesk~" with the module path and class name, separated by backticks;
  // Python then reports `__module__` as "builtins" and `__name__` as the whole string.
  EXPECT_STREQ(Py_TYPE(a.get())->tp_name, "vesk~app`shop`Cart");
  EXPECT_EQ(text_of(run(u"return type(c).__module__ + ' ' + type(c).__name__ + ' ' + type(c).__doc__",
                        variables({{u"c", first}}))),
            "builtins vesk~app`shop`Cart A shopping cart.");
  // The type lists public members for introspection only.
  EXPECT_EQ(text_of(run(u"return ' '.join(sorted(k for k in vars(type(c)) if not k.startswith('__')))",
                        variables({{u"c", first}}))),
            "add count empty label");
  // Read through the type, the method's doc lists `self` and has "-" as its text, unlike the
  // instance-level doc checked in SpecialNamesOfHostFunctions.
  EXPECT_EQ(text_of(run(u"return type(c).add.__doc__", variables({{u"c", first}}))),
            "(self, count, note) -> String\n\n-");
}

// A class without `entry_module` gets the fixed ">VeskObject" type, which Python can neither
// instantiate nor subclass.
TEST(WrapperTypeTest, OtherClassesShareTheFixedTypes) {
  static const Class_Generic loose = *Class_Generic::cast(class_builder_base("Loose").defclass_impl());
  const Any list = loose.create();
  gil_guard gil;
  py_ref wrapped = py_ref::steal(to_python(list));
  EXPECT_STREQ(Py_TYPE(wrapped.get())->tp_name, ">VeskObject");
  EXPECT_STREQ(Py_TYPE(wrapped.get())->tp_doc, "Wrapper around of a Vesk object");
  EXPECT_EQ(message_of(run(u"type(x)()", variables({{u"x", list}}))), "cannot create '>VeskObject' instances");
  EXPECT_EQ(message_of(run(u"class Sub(type(x)):\n    pass", variables({{u"x", list}}))),
            "type '>VeskObject' is not an acceptable base type");
}

// A class wrapper type answers Python's protocol questions as its host
// class does: no call, iteration or next slot that the class lacks.
TEST(WrapperTypeTest, ClassTypesOfferOnlyWhatTheirClassImplements) {
  // `Adder` is callable only because it implements `I_Invokable` through `invoke`, which receives
  // all positional arguments as one list and returns their count, so `a(1, 2)` gives 2.
  static const Class_Generic adder = *Class_Generic::cast(
      class_builder_base("Adder")
          .add_entry(entry_interface, I_Invokable_Generic::getClass(),
                     method_builder_base("invoke").assign_func([](const Any&, const List_Generic& arguments) {
                       return static_cast<std::int64_t>(arguments.size());
                     }))
          .add_entry(entry_module, "app.shop")
          .defclass_impl());
  const Any locals = variables({{u"c", cart_class().create()}, {u"Cart", cart_class()}, {u"a", adder.create()}});
  // Expected, in order: a cart is neither callable, an iterator nor iterable; the `Cart` class is
  // callable as its constructor; an adder is callable, returns 2 for two arguments, and
  // `Cart(3).count` is 3.
  EXPECT_EQ(text_of(run(u"import collections.abc as abc\n"
                        u"return f'{callable(c)} {isinstance(c, abc.Iterator)} {isinstance(c, abc.Iterable)} "
                        u"{callable(Cart)} {callable(a)} {a(1, 2)} {Cart(3).count}'",
                        locals)),
            "False False False True True 2 3");
  // Each protocol use on a cart is wrapped in try so that the snippet returns "TypeError" when
  // Python raises TypeError; any other outcome fails the check.
  for (const char16_t* code : {u"next(c)", u"iter(c)", u"c()"}) {
    EXPECT_EQ(text_of(run(u"try:\n  " + std::u16string(code) + u"\nexcept TypeError:\n  return 'TypeError'", locals)),
              "TypeError")
        << text_of(String(code));
  }
}

// The checks run in order against one cart, so each expected count follows from the previous step:
// 2, then 5 after `add(3)`, 6 after `add(count=1)`, 10 and then 11 after the writes below.
TEST(AttributeTest, PropertiesMethodsFieldsAndStatics) {
  // The list given to `create` holds the constructor arguments, so the cart starts with 2 items.
  const Any cart = cart_class().create({Integer(2)});
  const Any locals = variables({{u"c", cart}, {u"Cart", cart_class()}});
  EXPECT_EQ(Integer::cast(run(u"return c.count", locals))->value(), 2);
  EXPECT_EQ(text_of(run(u"return c.add(3)", locals)), "added:5");
  EXPECT_EQ(text_of(run(u"return c.add(note='kw', count=1)", locals)), "kw:6");
  EXPECT_EQ(Integer::cast(run(u"return c.items", locals))->value(), 6);
  EXPECT_TRUE(run(u"c.count = 10", locals).is_none());
  EXPECT_EQ(Integer::cast(cart.fieldValue(f_items))->value(), 10);
  EXPECT_TRUE(run(u"c.items = 11", locals).is_none());  // a field
  EXPECT_EQ(Integer::cast(cart.fieldValue(f_items))->value(), 11);
  // `label` has a getter but no setter, so assigning to it raises a read-only error instead of
  // creating a per-object name.
  EXPECT_EQ(message_of(run(u"c.label = 'x'", locals)), "Read-only attribute: label.");
  // The setter's typed parameter rejects a string or None with a message that starts with the
  // property name.
  EXPECT_EQ(message_of(run(u"c.count = 'many'", locals)), "count: Types mismatch: expected Integer, got vesk.String.");
  EXPECT_EQ(message_of(run(u"c.count = None", locals)), "count: Types mismatch: expected Integer, got None.");
  // A new name becomes a property of this object only.
  EXPECT_EQ(Integer::cast(run(u"c.extra = 7\nreturn c.extra", locals))->value(), 7);
  // A name added by assignment belongs only to that one object, so a fresh cart reports it as a
  // missing field.
  EXPECT_EQ(message_of(run(u"return Cart().extra", locals)), "Field 'extra' not found in: app.shop.Cart.");
  // Static members through the class; instance members stay unbound.
  EXPECT_TRUE(cart_class().isAncestor(raw_class_of(run(u"return Cart.empty()", locals))));
  // Called through the class, `add` stays unbound and takes the cart explicitly: 11 items plus 1
  // gives "unbound:12".
  EXPECT_EQ(text_of(run(u"return Cart.add(c, 1, 'unbound')", locals)), "unbound:12");
  EXPECT_EQ(Integer::cast(run(u"return Cart(4).count", locals))->value(), 4);
  // Names beginning with "_" are Python's.
  EXPECT_EQ(message_of(run(u"return c._hidden", locals)), "'vesk~app`shop`Cart' object has no attribute '_hidden'");
  EXPECT_EQ(text_of(run(u"return str(hasattr(c, '_hidden'))", locals)), "False");
  // A missing public name reaches the host as its field error.
  EXPECT_EQ(message_of(run(u"return c.nothing", locals)), "Field 'nothing' not found in: app.shop.Cart.");
  // Deleting a declared field sets it back to none instead of removing it.
  EXPECT_TRUE(run(u"c.owner = 'ann'\ndel c.owner", locals).is_none());
  EXPECT_TRUE(cart.fieldValue(f_owner).is_none());
  // A name attached by assignment goes away with del; a name never there
  // cannot be deleted.
  EXPECT_EQ(text_of(run(u"c.zzz = 5\ndel c.zzz\nreturn str(hasattr(c, 'zzz'))", locals)), "False");
  // Deleting a name that is neither a field nor attached raises AttributeError, and the message
  // names the object as `display` shows it.
  EXPECT_EQ(text_of(run(u"try:\n  del c.zzz\nexcept AttributeError as e:\n  return str(e)", locals)),
            "Attribute 'zzz' not found in: " + display(cart).toUTF8() + ".");
}

// A class with a Float field, a Float property and a method taking a Float.
Class_Generic priced_class() {
  // Function-local static, so the identifier is built once and shared by the method and property
  // lambdas below.
  static const field_ident_untyped f_price("$price");
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Priced")
          .add_entry(entry_field, field_builder("$price", Type::of(Float::getClass()), "The price."))
          .add_entry(entry_methods,
                     method_builder_base("scaled")
                         .assign_func([](const Any& self, const Float& by) {
                           // Multiplies the stored price by `by`; a call with the Python int 2
                           // still passes a Float here, so integers widen when they are arguments.
                           return Float(Float::cast(self.fieldValue(f_price))->value() * by.value());
                         })
                         .signature("by"))
          .add_entry(entry_properties, property_builder("half")
                                           .assign_getter([](const Any& self) { return self.fieldValue(f_price); })
                                           .assign_setter([](const Any& self, const Float& value) {
                                             // The setter stores twice the value it is given, and
                                             // the getter returns the stored price unchanged:
                                             // `p.half = 1.5` stores 3.0, and `p.half = 1.5 * 2`
                                             // stores 6.0, so `p.price / 2` is 3.0.
                                             return self.setFieldValue(f_price, Float(value.value() * 2));
                                           }))
          .add_entry(entry_module, "app.shop")
          .defclass_impl());
  return cls;
}

// Integers widen to Float where a Float is expected; floats stay Floats.
TEST(AttributeTest, IntegersWidenToExpectedFloats) {
  const Any priced = priced_class().create();
  const Any locals = variables({{u"p", priced}});
  // Every snippet is built to end at 3.0, whether the value was a Python float, a widened int, or
  // passed through the property or the method.
  for (const char16_t* code : {u"p.price = 3.0\nreturn p.price", u"p.price = 3\nreturn p.price",
                               u"p.half = 1.5\nreturn p.price", u"p.half = 1.5 * 2\nreturn p.price / 2",
                               u"p.price = 1.5\nreturn p.scaled(2.0)", u"p.price = 1.5\nreturn p.scaled(2)"}) {
    const Any result = run(code, locals);
    // A result that is neither number means the snippet failed, so its message is printed
    // alongside the code.
    ASSERT_TRUE(Float::cast(result) || Integer::cast(result)) << text_of(String(code)) << ": " << message_of(result);
    EXPECT_EQ(display(result).toUTF8(), "3.0") << text_of(String(code));
  }
  // The field still holds a Float after the loop, whose last snippet assigned 1.5; the earlier
  // `p.price = 3` was widened when stored.
  EXPECT_TRUE(Float::cast(priced.fieldValue(field_ident_untyped("$price"))));
  // Only numbers widen.
  EXPECT_EQ(message_of(run(u"p.price = 'x'", locals)), "price: Types mismatch: expected Float, got vesk.String.");
}

// A missing member is a RuntimeError and an AttributeError at once, so that
// Python's attribute protocol works on host objects.
TEST(AttributeTest, MissingMembersFollowPythonsAttributeProtocol) {
  // A missing member raises an error that counts both as RuntimeError and as AttributeError, so
  // `hasattr` and `getattr` with a default work on host objects and on the class.
  const Any locals = variables({{u"c", cart_class().create({Integer(2)})}, {u"Cart", cart_class()}});
  struct case_row {
    const char16_t* code;
    std::string expected;
  };
  const std::vector<case_row> cases = {
      {u"return str(hasattr(c, 'nothing'))", "False"},
      {u"return str(hasattr(c, 'count'))", "True"},
      {u"return str(getattr(c, 'nothing', 5))", "5"},
      {u"return str(getattr(Cart, 'nothing', 'none'))", "none"},
      {u"try:\n  c.nothing\nexcept RuntimeError as e:\n  return 'RuntimeError ' + str(isinstance(e, AttributeError))",
       "RuntimeError True"},
      {u"try:\n  c.nothing\nexcept AttributeError as e:\n  return str(e)", "Field 'nothing' not found in: app.shop.Cart."},
  };
  // Each snippet's returned text is compared and the code is printed on a mismatch.
  for (const case_row& row : cases) EXPECT_EQ(text_of(run(row.code, locals)), row.expected) << text_of(String(row.code));
  // Caught and raised again, it is still the host's own error.
  EXPECT_EQ(message_of(run(u"try:\n  c.nothing\nexcept AttributeError as e:\n  raise e", locals)),
            "Field 'nothing' not found in: app.shop.Cart.");
}

// Instance-level special names: the doc and signature omit `self` and carry the method's doc text,
// and annotation values are the wrapper types of the parameter and return types.
TEST(AttributeTest, SpecialNamesOfHostFunctions) {
  const Any cart = cart_class().create();
  const Any locals = variables({{u"c", cart}});
  EXPECT_EQ(text_of(run(u"return c.add.__doc__", locals)), "(count, note) -> String\n\nAdds items.");
  EXPECT_EQ(text_of(run(u"return c.add.__name__", locals)), "add");
  EXPECT_EQ(text_of(run(u"return c.add.__text_signature__", locals)), "(count, note) -> String");
  EXPECT_EQ(text_of(run(u"return ' '.join(f'{k}={v.__name__}' for k, v in c.add.__annotations__.items())", locals)),
            "count=vesk~vesk`Integer note=vesk~vesk`String return=vesk~vesk`String");
  // `__dir__` lists every field, method and property in declaration order, including `_hidden` and
  // `__init__` with their "$" dropped, unlike the type dictionary checked above.
  EXPECT_EQ(text_of(run(u"return ','.join(c.__dir__)", locals)), "items,owner,__init__,add,_hidden,empty,count,label");
  EXPECT_EQ(text_of(run(u"return c.__doc__", locals)), "A shopping cart.");
}

// A host function built with `make_function`: its default `Integer(0)` fills `b`, so `probe(9)`
// gives "9,0", and keyword arguments bind by name in any order.
TEST(CallTest, KeywordCallsPassANamedArgumentMap) {
  HashMap_Generic received;
  auto probe = make_function(String(u"probe"),
                             Signature(Type::untyped(), {Parameter(String(u"a")), Parameter(String(u"b"))}, {Integer(0)}),
                             [](std::span<const Any> arguments) {
                               return String(display(arguments[0]).str() + u"," + display(arguments[1]).str());
                             });
  const Any locals = variables({{u"probe", probe}});
  EXPECT_EQ(text_of(run(u"return probe(1, 2)", locals)), "1,2");
  EXPECT_EQ(text_of(run(u"return probe(b=5, a=4)", locals)), "4,5");
  EXPECT_EQ(text_of(run(u"return probe(9)", locals)), "9,0");
  // Python's own list instance is not callable, and neither is a host list, which gets the same
  // TypeError naming its wrapper type.
  EXPECT_EQ(message_of(run(u"return list()(1)", locals)), "'list' object is not callable");
  // A host list has no call slot: Python's own TypeError.
  EXPECT_EQ(message_of(run(u"x(1)", variables({{u"x", List_Generic()}}))), "'vesk~vesk`List' object is not callable");
}

// A function of (a, b = 0) answering "a,b".
I_Invokable_Generic joining_probe() {
  // Returns a new host function for each call: parameters `a` and `b`, with 0 as the default for
  // `b`, joined as "a,b".
  return make_function(String(u"probe"),
                       Signature(Type::untyped(), {Parameter(String(u"a")), Parameter(String(u"b"))}, {Integer(0)}),
                       [](std::span<const Any> arguments) {
                         return String(display(arguments[0]).str() + u"," + display(arguments[1]).str());
                       });
}

// The text of a call's result, or "error: " and the Python message.
std::string call_outcome(PyObject* result) {
  // A null result means Python has an exception set; `fetch_python_error` takes it, so no
  // exception is left for the next row.
  if (!result) return "error: " + message_of(fetch_python_error());
  // Takes ownership of the new reference so that the result is released once it has been
  // converted.
  py_ref owned = py_ref::steal(result);
  return text_of(from_python(owned.get()));
}

// `join_all` has eight parameters and no defaults; a ninth argument is rejected, which tests the
// bounds of argument binding beyond the two-parameter probe.
TEST(CallTest, EveryPythonCallFormPassesTheSameArguments) {
  std::vector<Parameter> eight;
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h"}) eight.emplace_back(String(name));
  auto join_all = make_function(String(u"join_all"), Signature(Type::untyped(), eight), [](std::span<const Any> arguments) {
    std::u16string text;
    for (const Any& argument : arguments) text += display(argument).str();
    return String(text);
  });
  // Sums the positional integers given to an instance; every argument is read as an Integer, so
  // only integer calls are made below.
  static const Class_Generic adder_class = *Class_Generic::cast(
      class_builder_base("CallAdder")
          .add_entry(entry_interface, I_Invokable_Generic::getClass(),
                     method_builder_base("invoke").assign_func([](const Any&, const List_Generic& arguments) {
                       std::int64_t sum = 0;
                       for (const Any& argument : arguments.items()) sum += Integer::cast(argument)->value();
                       return String(Integer(sum).toString().str() + u" summed");
                     }))
          .add_entry(entry_module, "app.calls")
          .defclass_impl());
  const Any locals = variables({{u"probe", joining_probe()}, {u"join_all", join_all}, {u"adder", adder_class.create()}});

  struct case_row {
    const char16_t* code;
    std::string expected;
  };
  // Rows without keywords report too many arguments in the host's words, while unknown or
  // non-string keywords are reported as shown.
  const std::vector<case_row> cases = {
      {u"probe(1, 2)", "1,2"},
      {u"probe(*[1, 2])", "1,2"},
      {u"probe(*[7])", "7,0"},
      {u"probe(**{'b': 5, 'a': 4})", "4,5"},
      {u"probe(b=5, **{'a': 4})", "4,5"},
      {u"probe(a=3)", "3,0"},
      // The interpreter checks keyword names before a vectorcall.
      {u"probe(1, **{2: 3})", "error: keywords must be strings"},
      {u"probe(1, 2, 3)", "error: Too many arguments: 2 expected, 3 given."},
      {u"probe()", "error: Missing argument: a."},
      {u"join_all(*range(8))", "01234567"},
      {u"join_all(*range(9))", "error: Too many arguments: 8 expected, 9 given."},
      {u"adder(1, 2, 3)", "6 summed"},
  };
  // An `Error` result is turned into "error: " plus its message so that error rows and value rows
  // compare as the same kind of string.
  for (const case_row& row : cases) {
    const Any result = run(u"return " + std::u16string(row.code), locals);
    const std::string seen = Error::cast(result) ? "error: " + message_of(result) : text_of(result);
    EXPECT_EQ(seen, row.expected) << text_of(String(row.code));
  }
}

// Calls the wrapped function through the C API directly, so the interpreter lock must be held;
// each tuple, dict and name tuple is a new reference taken over by `py_ref`.
TEST(CallTest, TupleAndVectorCallsOfTheCApiAgree) {
  gil_guard gil;
  py_ref probe = py_ref::steal(to_python(joining_probe()));
  ASSERT_TRUE(probe);
  PyObject* const target = probe.get();
  py_ref four = py_ref::steal(PyLong_FromLong(4));
  py_ref five = py_ref::steal(PyLong_FromLong(5));
  py_ref pair = py_ref::steal(PyTuple_Pack(2, four.get(), five.get()));
  py_ref empty = py_ref::steal(PyTuple_New(0));
  py_ref names = py_ref::steal(Py_BuildValue("(ss)", "b", "a"));
  py_ref only_a = py_ref::steal(Py_BuildValue("(s)", "a"));
  py_ref only_b_name = py_ref::steal(Py_BuildValue("(s)", "b"));
  py_ref single = py_ref::steal(PyTuple_Pack(1, four.get()));
  py_ref named = py_ref::steal(Py_BuildValue("{sOsO}", "b", four.get(), "a", five.get()));
  py_ref only_b = py_ref::steal(Py_BuildValue("{sO}", "b", four.get()));
  // The arguments are borrowed from `four` and `five`, which outlive every call below.
  PyObject* const arguments[] = {four.get(), five.get()};

  // Each call runs when its row is checked: a failed call leaves its
  // exception set until call_outcome takes it.
  struct case_row {
    const char* label;
    std::function<PyObject*()> call;
    std::string expected;
  };
  // Keywords fill parameters by name and positionals fill them from the left: with `single` and
  // `only_b`, a is 4 and b is 4; in vectorcall the names tuple labels the arguments that follow
  // the positional count, so names ("b", "a") with 0 positionals bind b=4, a=5 and give "5,4".
  const std::vector<case_row> cases = {
      {"tp_call", [&] { return Py_TYPE(target)->tp_call(target, pair.get(), nullptr); }, "4,5"},
      {"tp_call, keywords", [&] { return Py_TYPE(target)->tp_call(target, empty.get(), named.get()); }, "5,4"},
      {"tp_call, a name given twice", [&] { return Py_TYPE(target)->tp_call(target, pair.get(), only_b.get()); },
       "error: probe() got multiple values for argument 'b'"},
      {"tp_call, positional and keywords",
       [&] { return Py_TYPE(target)->tp_call(target, single.get(), only_b.get()); }, "4,4"},
      {"PyObject_Call", [&] { return PyObject_Call(target, pair.get(), nullptr); }, "4,5"},
      {"PyObject_Call, keywords", [&] { return PyObject_Call(target, empty.get(), named.get()); }, "5,4"},
      {"vectorcall", [&] { return PyObject_Vectorcall(target, arguments, 2, nullptr); }, "4,5"},
      {"vectorcall, one", [&] { return PyObject_Vectorcall(target, arguments, 1, nullptr); }, "4,0"},
      {"vectorcall, names", [&] { return PyObject_Vectorcall(target, arguments, 0, names.get()); }, "5,4"},
      {"vectorcall, a name given twice", [&] { return PyObject_Vectorcall(target, arguments, 1, only_a.get()); },
       "error: probe() got multiple values for argument 'a'"},
      {"vectorcall, positional and names", [&] { return PyObject_Vectorcall(target, arguments, 1, only_b_name.get()); },
       "4,5"},
      {"vectorcall, offset",
       [&] { return PyObject_Vectorcall(target, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); }, "5,0"},
  };
  // Each call is made and checked in its own row, and at the end no exception may be left pending.
  for (const case_row& row : cases) EXPECT_EQ(call_outcome(row.call()), row.expected) << row.label;
  EXPECT_FALSE(PyErr_Occurred());
}

// Positional values bind to the leading parameter names and join the
// keywords, for functions, bound methods and constructors alike.
TEST(CallTest, PositionalAndKeywordArgumentsTogether) {
  // Once keywords are present, a conflict or surplus is reported with Python-style messages ("got
  // multiple values", "takes 2 positional arguments") rather than the host's "Too many arguments".
  const Any locals = variables({{u"probe", joining_probe()}, {u"Cart", cart_class()}});
  struct case_row {
    const char16_t* code;
    std::string expected;
  };
  const std::vector<case_row> cases = {
      {u"probe(1, b=2)", "1,2"},
      {u"probe(*[1], **{'b': 2})", "1,2"},
      {u"Cart(3).add(2, note='x')", "x:5"},
      {u"Cart(4, **{}).add(1)", "added:5"},
      {u"probe(1, a=2)", "error: probe() got multiple values for argument 'a'"},
      {u"probe(1, 2, b=3)", "error: probe() got multiple values for argument 'b'"},
      {u"probe(1, 2, 3, b=4)", "error: probe() takes 2 positional arguments but 3 were given"},
      {u"Cart(3, items=1)", "error: Cart() got multiple values for argument 'items'"},
      {u"Cart(3).add(1, 'a', 'b', note='c')", "error: add() takes 2 positional arguments but 3 were given"},
      {u"probe(1, c=2)", "error: Unknown argument: c."},
  };
  // The same error or text conversion as in the earlier call-form test.
  for (const case_row& row : cases) {
    const Any result = run(u"return " + std::u16string(row.code), locals);
    const std::string seen = Error::cast(result) ? "error: " + message_of(result) : text_of(result);
    EXPECT_EQ(seen, row.expected) << text_of(String(row.code));
  }
  // Python sees a TypeError, as for its own functions.
  EXPECT_EQ(text_of(run(u"try:\n  probe(1, a=2)\nexcept TypeError:\n  return 'TypeError'", locals)), "TypeError");
}

// A host list is iterated in its stored order, 3, 1, 2, not sorted; a cart has no iteration, so
// the loop raises Python's not-iterable error.
TEST(IterationTest, ForLoopsRunOverHostItemsInOrder) {
  List_Generic list;
  for (int i : {3, 1, 2}) list.append(Integer(i));
  EXPECT_EQ(text_of(run(u"return ','.join(str(x) for x in items)", variables({{u"items", list}}))), "3,1,2");
  EXPECT_EQ(message_of(run(u"for x in n:\n    pass", variables({{u"n", cart_class().create()}}))),
            "'vesk~app`shop`Cart' object is not iterable");
}

// An iterable whose iterator fails after its first item.
Any failing_iterable() {
  // Neither class names a module, so both use the fixed shared wrapper types.
  static const Class_Generic iterator_class = *Class_Generic::cast(
      class_builder_base("FailingIterator")
          .add_entry(entry_interface, I_Iterator_Generic::getClass(),
                     method_builder_base("next").assign_func([](const Any& self) -> Any {
                       // The iterator keeps its progress in an attached property named "step",
                       // which reads as none before the first `next`.
                       const Any count = self.propertyValue(property_ident_untyped::literal("step"));
                       if (count.is_none()) {
                         insert_property_value(self, property_ident_untyped::literal("step"), Integer(1));
                         return Integer(1);
                       }
                       // The second `next` returns an `Error`, which Python raises in the middle
                       // of the loop, so the snippet's `return` is never reached.
                       return Error(String(u"broken in the middle"));
                     }))
          .defclass_impl());
  static const Class_Generic iterable_class = *Class_Generic::cast(
      class_builder_base("FailingIterable")
          .add_entry(entry_interface, I_Iterable_Generic::getClass(),
                     method_builder_base("iter").assign_func([](const Any&) { return iterator_class.create(); }))
          .defclass_impl());
  return iterable_class.create();
}

// The error raised inside the loop reaches the caller with the iterator's own message.
TEST(IterationTest, AnErrorInTheMiddleRaises) {
  EXPECT_EQ(message_of(run(u"seen = []\nfor x in it:\n    seen.append(x)\nreturn seen", variables({{u"it", failing_iterable()}}))),
            "broken in the middle");
}

// `a` and `b` are the same host object, so they share one wrapper (`a is b`), compare equal and
// hash alike, while a second cart compares unequal; returning a hands back the host object itself.
TEST(IdentityTest, WrappersCompareAndHashByTheHostValue) {
  const Any cart = cart_class().create();
  const Any locals = variables({{u"a", cart}, {u"b", cart}, {u"other", cart_class().create()}});
  EXPECT_EQ(text_of(run(u"return f'{a == b} {hash(a) == hash(b)} {a == other} {a is b}'", locals)),
            "True True False True");
  EXPECT_TRUE(run(u"return a", locals).same(cart));
  // Immutable host values hash by value; comparisons go through the host.
  const Any numbers = variables({{u"t", Type::of(Integer::getClass())}, {u"u", Type::of(Integer::getClass())}});
  // Two Type values for Integer are separate host values that hash alike.
  EXPECT_EQ(text_of(run(u"return str(hash(t) == hash(u))", numbers)), "True");
}

// A NaN put into a host map or list is found there again, as Python finds
// the NaN object it put into a dict or list.
TEST(IdentityTest, NaNKeysAreFoundAgain) {
  // Expected, in order: repeated assignment to one NaN key keeps a single entry holding 2, and
  // both map and list find that NaN again, at list index 0, even though `x == x` is False.
  const Any locals = variables({{u"m", HashMap_Generic()}, {u"l", List_Generic()}});
  EXPECT_EQ(text_of(run(u"x = float('nan')\nm[x] = 1\nm[x] = 2\nl.append(x)\n"
                        u"return f'{len(m)} {m[x]} {x in m} {x in l} {l.indexOf(x)} {x == x}'",
                        locals)),
            "1 2 True True 0 False");
}

// Mutable values equal by their contents are unhashable, as Python's list
// and dict are: equal values never hash apart.
TEST(IdentityTest, MutableValuesEqualByContentAreUnhashable) {
  // Empty host lists and maps compare equal by contents, so hashing them raises "unhashable type:
  // ", while carts hash by identity, so a set of one cart twice has length 1.
  const Any locals = variables({{u"l1", List_Generic()}, {u"l2", List_Generic()}, {u"m1", HashMap_Generic()},
                                {u"m2", HashMap_Generic()}, {u"c", cart_class().create()}});
  for (const char16_t* code : {u"return hash(l1)", u"return len({m1, m2})", u"return {l1: 1}"}) {
    // `rfind` starting at position 0 checks that the message begins with the prefix.
    EXPECT_EQ(message_of(run(code, locals)).rfind("unhashable type: ", 0), 0U) << text_of(String(code));
  }
  EXPECT_EQ(text_of(run(u"return f'{l1 == l2} {m1 == m2} {len({c, c})}'", locals)), "True True 1");
}

// Instances ordered by their rank through __compare__, also against an Integer.
Class_Generic ranked_class() {
  // Function-local static, so the identifier is built once and shared by the constructor and
  // comparison lambdas.
  static const field_ident_untyped f_rank("$rank");
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Ranked")
          .add_entry(entry_field, field_builder("$rank", Type::of(Integer::getClass()), "The rank."))
          .add_entry(entry_methods,
                     method_builder_base("$__init__")
                         .assign_func([](const Any& self, std::int64_t rank) {
                           return self.setFieldValue(f_rank, Integer(rank));
                         })
                         .signature("rank"),
                     method_builder_base("$__compare__")
                         .assign_func([](const Any& self, const Any& other) -> std::int64_t {
                           const std::int64_t mine = Integer::cast(self.fieldValue(f_rank))->value();
                           // Takes the other rank from the argument directly when it is an
                           // Integer, and from its rank field otherwise, so a ranked instance can
                           // be compared against a plain number.
                           const auto theirs = other.is_none() || !Integer::cast(other)
                                                   ? Integer::cast(other.fieldValue(f_rank))
                                                   : Integer::cast(other);
                           // Without a rank to compare, this instance sorts as the smaller one.
                           if (!theirs) return -1;
                           // Three-way result: -1, 0 or 1 as this rank is smaller than, equal to
                           // or larger than the other.
                           return mine < theirs->value() ? -1 : (mine > theirs->value() ? 1 : 0);
                         })
                         .signature("other"))
          .defclass_impl());
  return cls;
}

TEST(IdentityTest, SortingUsesTheHostOrder) {
  // Host instances reach Python as wrappers, so sorted() can only order them
  // through the wrapper's comparison slot, which asks the host's __compare__.
  List_Generic list;
  // Ranks 2, 3 and 1 are added in that order, so sorting must reorder them.
  for (const std::int64_t rank : {2, 3, 1}) list.append(ranked_class().create({Integer(rank)}));
  const Any locals = variables({{u"items", list}});
  EXPECT_EQ(text_of(run(u"return ' '.join(str(x.rank) for x in sorted(items))", locals)), "1 2 3");
  EXPECT_EQ(text_of(run(u"return ' '.join(str(x.rank) for x in sorted(items, reverse=True))", locals)), "3 2 1");
  // With a=2, b=3 and c=1, each comparison follows the ranks: c<a and b>a hold, a<c and a>b do
  // not, and a==a and a!=b are True.
  EXPECT_EQ(text_of(run(u"a, b, c = items\n"
                        u"return f'{c < a} {a < c} {a <= a} {a > b} {b > a} {b >= b} {c >= a} {a == a} {a != b}'",
                        locals)),
            "True False True False True True False True True");
  // `a` has rank 2 and is compared with plain Python integers: 2<3, 2>1, 2<=2 and 2==2 are True,
  // and 2>=3 is False.
  EXPECT_EQ(text_of(run(u"a = items[0]\nreturn f'{a < 3} {a > 1} {a <= 2} {a >= 3} {a == 2}'", locals)),
            "True True True False True");
}

}  // namespace
}  // namespace vesk::python
