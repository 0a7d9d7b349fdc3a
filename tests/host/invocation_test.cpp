/*
 * Tests how native C++ callables and classes are called through the object model. Native
 * parameters of each C++ type accept plain or lazy arguments and report type mismatches, while
 * parameters taken as Any receive the argument unchanged. The static invoke helper must agree with
 * calling the cast invokable, including for a class, which builds an instance. Changes to class
 * tables must advance class_tables_generation, and reads must not. Results are compared as text
 * through outcome, so an expected value and an expected Error are written the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// The result as text for comparison: the display of a value, or
// "error: " and the message.
std::string outcome(const Any& result) {
  // Turning an Error into "error: " plus its message lets one expected string cover both outcomes;
  // a success such as Integer(42) becomes "42".
  if (auto error = Error::cast(result)) return "error: " + error->message().toUTF8();
  return display(result).toUTF8();
}

// The value is captured by copy, so the lazy holds it after the argument is gone. Nesting, as in
// lazy(lazy(x)), gives a lazy whose computed result is itself a lazy, which the chain cases rely
// on.
Any lazy(const Any& value) {
  return Lazy_Generic::make([value] { return value; });
}

// The rows expect each native parameter to force a lazy argument before reading it, to follow
// chains (lazy(lazy(1000)) into wide gives 1001), and to accept an Integer where a double is taken
// (7 into real gives 3.5). A Float is not accepted for an int64 parameter.
TEST(NativeArgumentTest, EachParameterKindReadsDirectAndLazyValues) {
  const I_Invokable_Generic wide =
      make_native_function([](std::int64_t value) { return value + 1; }, String(u"wide"));
  const I_Invokable_Generic narrow =
      make_native_function([](int value) { return static_cast<std::int64_t>(value) * 2; }, String(u"narrow"));
  const I_Invokable_Generic real = make_native_function([](double value) { return value / 2; }, String(u"real"));
  const I_Invokable_Generic text =
      make_native_function([](const String& value) { return String(value.str() + u"!"); }, String(u"text"));
  const I_Invokable_Generic flag = make_native_function([](bool value) { return !value; }, String(u"flag"));

  // The function member is a reference, so rows are only valid while the functions above are
  // alive, which holds for the whole test.
  struct case_row {
    const char* label;
    const I_Invokable_Generic& function;
    Any argument;
    std::string expected;
  };
  // For the narrow int parameter, 2^40 = 1099511627776 is expected not to fit and must give an
  // overflow Error, not a cut-down value.
  const std::vector<case_row> cases = {
      {"integer", wide, Integer(41), "42"},
      {"lazy integer", wide, lazy(Integer(41)), "42"},
      {"lazy chain", wide, lazy(lazy(Integer(1000))), "1001"},
      {"text for integer", wide, String(u"x"), "error: Types mismatch: expected Integer, got vesk.String."},
      {"lazy text for integer", wide, lazy(String(u"x")),
       "error: Types mismatch: expected Integer, got vesk.String."},
      {"float for integer", wide, Float(1.5), "error: Types mismatch: expected Integer, got vesk.Float."},
      {"none for integer", wide, Any(), "error: Types mismatch: expected Integer, got None."},
      {"int", narrow, Integer(21), "42"},
      {"lazy int", narrow, lazy(Integer(-4)), "-8"},
      {"int out of range", narrow, Integer(std::int64_t{1} << 40),
       "error: Integer overflow on cast 1099511627776 to int"},
      {"float", real, Float(5.0), "2.5"},
      {"integer for float", real, Integer(3), "1.5"},
      {"lazy float", real, lazy(Float(-1.0)), "-0.5"},
      {"lazy integer for float", real, lazy(Integer(7)), "3.5"},
      {"text for float", real, String(u"x"), "error: Types mismatch: expected Float, got vesk.String."},
      {"text", text, String(u"hi"), "hi!"},
      {"lazy text", text, lazy(String(u"later")), "later!"},
      {"integer for text", text, Integer(1), "error: Types mismatch: expected String, got vesk.Integer."},
      {"boolean", flag, Boolean(true), "false"},
      {"lazy boolean", flag, lazy(Boolean(false)), "true"},
  };
  for (const case_row& row : cases) {
    // A failing row prints its label, so the broken case can be found in the table.
    EXPECT_EQ(outcome(row.function.invokeWith({row.argument})), row.expected) << row.label;
  }
}

// A parameter taken as Any, by reference or by value, receives the argument as it is: a lazy is
// passed on without being forced, which is checked by identity with same. None stays None.
TEST(NativeArgumentTest, UntypedParametersReceiveTheValueItself) {
  const I_Invokable_Generic identity = make_native_function([](const Any& value) { return value; }, String(u"id"));
  const I_Invokable_Generic by_value = make_native_function([](Any value) { return value; }, String(u"copy"));
  const Any pending = lazy(Integer(5));
  const String text(u"kept");
  for (const I_Invokable_Generic* function : {&identity, &by_value}) {
    EXPECT_TRUE(function->invokeWith({pending}).same(pending)) << "a lazy value is passed on unforced";
    EXPECT_TRUE(function->invokeWith({text}).same(text));
    EXPECT_TRUE(function->invokeWith({Any()}).is_none());
  }
}

// For each row, the static invoke and invokeWith on the cast result must give the same outcome,
// including when an argument is missing or there are too many.
TEST(InvokeTest, PlainValuesAreCalledAsInvokeWithCallsThem) {
  // The last argument gives defaults; with {Integer(1)} the test expects minus called with only 10
  // to return 9, so the default fills b.
  const I_Invokable_Generic minus = make_native_function([](std::int64_t a, std::int64_t b) { return a - b; },
                                                         String(u"minus"), {String(u"a"), String(u"b")}, {Integer(1)});
  // A class with one field, $first, whose __init__ stores its argument there; invoking the class
  // builds an instance with that field set.
  const Class_Generic pair = *Class_Generic::cast(
      class_builder_base("InvokedPair")
          .add_entry(entry_field, field_builder("$first"))
          .add_entry(entry_methods, method_builder_base("$__init__")
                                        .assign_func([](const Any& self, const Any& first) {
                                          return self.setFieldValue(field_ident_untyped("$first"), first);
                                        })
                                        .signature("first"))
          .defclass_impl());

  struct case_row {
    const char* label;
    Any target;
    std::vector<Any> arguments;
  };
  const std::vector<case_row> cases = {
      {"complete", minus, {Integer(10), Integer(3)}},
      {"default filled", minus, {Integer(10)}},
      {"missing argument", minus, {}},
      {"too many", minus, {Integer(1), Integer(2), Integer(3)}},
      {"bound", minus.bindArgsImpl({Integer(100)}), {Integer(1)}},
      {"class", pair, {String(u"a")}},
  };
  for (const case_row& row : cases) {
    const Any through_invoke = I_Invokable_Generic::invoke(row.target, row.arguments);
    // The cast result is dereferenced, so every target in the table, including the class, must be
    // invokable.
    const Any through_cast = I_Invokable_Generic::cast(row.target)->invokeWith(row.arguments);
    if (Class_Generic::cast(row.target)) {
      // Each call makes a new instance: compare what they hold.
      EXPECT_TRUE(raw_class_of(through_invoke).same(pair)) << row.label;
      EXPECT_EQ(outcome(through_invoke.fieldValue(field_ident_untyped("$first"))), "a") << row.label;
    } else {
      EXPECT_EQ(outcome(through_invoke), outcome(through_cast)) << row.label;
    }
  }
  const std::vector<Any> ten = {Integer(10)};
  EXPECT_EQ(outcome(I_Invokable_Generic::invoke(minus, ten)), "9");
  // Targets that cannot be invoked, including None, give an Error naming the value rather than
  // throwing.
  EXPECT_EQ(outcome(I_Invokable_Generic::invoke(Integer(4), {})), "error: Not invokable: 4.");
  EXPECT_EQ(outcome(I_Invokable_Generic::invoke(Any(), {})), "error: Not invokable: None.");
}

// Each change must raise class_tables_generation: adding a property, adding it again under the
// same name, adding a method, adding a parent, and destroying a class object that nothing else
// refers to. Reads afterwards must not change it.
TEST(ClassGenerationTest, TableChangesAndDroppedClassesAdvanceIt) {
  const Class_Generic cls = *Class_Generic::cast(class_builder_base("Generational").defclass_impl());
  const Class_Generic parent = *Class_Generic::cast(class_builder_base("GenerationalParent").defclass_impl());
  const Property property(make_native_function([](const Any&) { return std::int64_t{1}; }, String(u"get")));
  const I_Invokable_Generic method = make_native_function([] { return std::int64_t{2}; }, String(u"method"));

  struct change_row {
    const char* label;
    std::function<void()> change;
  };
  const std::vector<change_row> changes = {
      {"property", [&] { cls.add_class_property_unsafe(property_ident_untyped::literal("p"), property); }},
      {"replaced property", [&] { cls.add_class_property_unsafe(property_ident_untyped::literal("p"), property); }},
      {"method", [&] { cls.add_class_method_unsafe(method_ident_untyped::literal("m"), method); }},
      {"parent", [&] { cls.add_parent_unsafe(parent); }},
      {"dropped class", [] { const Any bare(new object_value_class(String(u"Bare"))); }},
  };
  for (const change_row& row : changes) {
    // A fresh before is taken for each row, so each change is checked on its own; only an increase
    // is required, not a step of one.
    const std::uint64_t before = class_tables_generation();
    row.change();
    EXPECT_GT(class_tables_generation(), before) << row.label;
  }

  // Reads leave it alone, or caches keyed on it would never hit.
  const std::uint64_t before = class_tables_generation();
  // Creating an instance, reading a property through it, looking up a method and listing fields
  // all count as reads.
  const Any instance = cls.create();
  EXPECT_TRUE(cls.definedProperty(property_ident_untyped::literal("p")));
  EXPECT_EQ(outcome(instance.propertyValue(property_ident_untyped::literal("p"))), "1");
  EXPECT_TRUE(cls.definedMethod(method_ident_untyped::literal("m")));
  // The builder added no fields, so the list is empty.
  EXPECT_EQ(cls.fields_idents().size(), 0U);
  EXPECT_EQ(class_tables_generation(), before);
}

}  // namespace
}  // namespace vesk
