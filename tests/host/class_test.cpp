/*
 * Exercises classes built with class_builder_base, covering their fields, properties, methods,
 * constructors and finalisers. It also covers the machinery that calls on them use: argument
 * checks, narrowing to int, named arguments, binding, inheritance, generic specialisation,
 * identifiers, types and signatures. Most tests share the Counter class from counter_class and
 * reach its members through the identifier constants declared at the top. Calls answer Any values,
 * and failures arrive as Error values rather than C++ exceptions. Each check therefore casts the
 * result to Integer, String or Error and compares its value or message.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Identifiers in their declared form: as IdentifierTest shows, the leading $ is stripped, so this
// names the field count that the constructor, add and the $$count property all read and write.
const field_ident_untyped f_count("$count");
const property_ident_untyped p_count("$$count");
// A property with a fixed getter value and no setter.
const property_ident_untyped p_label("$$label");
const method_ident_untyped m_add("$add");
// Names the independent factory method, which needs no instance.
const method_ident_untyped m_make("$make");

// A small class with a field, a read-write property, a method with a default
// argument, a static method and a constructor.
Class_Generic counter_class() {
  // Built once on first call and kept in a function-local static, so every test, and the make
  // method itself, share one class object.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Counter")
          .add_entry(entry_doc, "Counts.")
          .add_entry(entry_field, field_builder("$count", Type::of(Integer::getClass()), "The count."))
          .add_entry(entry_methods,
                     method_builder_base("$__init__")
                         .assign_func([](const Any& self, std::int64_t start) {
                           // Answers what setFieldValue answers: a none value when the Integer is
                           // stored, or an Error.
                           return self.setFieldValue(f_count, Integer(start));
                         })
                         .assign_defaults({Integer(0)})
                         .signature("start"),
                     method_builder_base("add")
                         .assign_func([](const Any& self, std::int64_t step) {
                           // Reads the field back as an Integer and adds step; from a count of 5
                           // the default step 1 gives 6, then a step of 4 gives 10.
                           const std::int64_t now = Integer::cast(self.fieldValue(f_count))->value() + step;
                           // Stored before returning, so the next call and the $$count property
                           // see the new total.
                           self.setFieldValue(f_count, Integer(now));
                           return now;
                         })
                         .assign_defaults({Integer(1)})
                         .signature("step")
                         .assign_doc("Adds to the count."),
                     method_builder_base("make")
                         .assign_func([](std::int64_t start) { return counter_class().create({Integer(start)}); })
                         .signature("start")
                         .independent())
          .add_entry(entry_properties,
                     property_builder("$$count")
                         .assign_getter([](const Any& self) { return self.fieldValue(f_count); })
                         .assign_setter([](const Any& self, std::int64_t value) {
                           // The parameter is std::int64_t, so a Float like 1.5 is refused before
                           // this lambda runs.
                           return self.setFieldValue(f_count, Integer(value));
                         })
                         .assign_doc("The count."),
                     property_builder("label").assign_getter_value(String(u"counter")))
          .defclass_impl());
  return cls;
}

TEST(ClassTest, ConstructorFieldsPropertiesAndMethods) {
  const Class_Generic cls = counter_class();
  EXPECT_EQ(cls.name(), u"Counter");
  EXPECT_EQ(cls.doc(), u"Counts.");

  // The one argument goes to $__init__ and overrides its default of 0; if construction fails, the
  // Error's display text is printed.
  Any counter = cls.create({Integer(5)});
  ASSERT_FALSE(Error::cast(counter)) << display(counter).toUTF8();
  EXPECT_EQ(Integer::cast(counter.propertyValue(p_count))->value(), 5);

  // The bound method carries counter as self, so callers pass only step.
  Any bound = counter.boundMethod(m_add);
  auto add = I_Invokable_Generic::cast(bound);
  ASSERT_TRUE(add);
  EXPECT_EQ(Integer::cast(add->invokeWith({}))->value(), 6);  // default step
  EXPECT_EQ(Integer::cast((*add)(Integer(4)))->value(), 10);

  auto property = property_of(counter, p_count);
  ASSERT_TRUE(property);
  // The setter writes f_count, so the raw field reads 42 afterwards.
  EXPECT_TRUE(property->set(counter, Integer(42)).is_none());
  EXPECT_EQ(Integer::cast(counter.fieldValue(f_count))->value(), 42);
  EXPECT_EQ(String::cast(counter.propertyValue(p_label))->str(), u"counter");

  // make was marked independent, so it is called with start alone and answers a new Counter built
  // through the same shared class.
  auto make = cls.definedMethod(m_make);
  ASSERT_TRUE(make);
  EXPECT_TRUE(make->isIndependent());
  Any made = (*make)(Integer(7));
  EXPECT_EQ(Integer::cast(made.propertyValue(p_count))->value(), 7);
}

TEST(ClassTest, ArgumentErrorsAreErrorValues) {
  // No argument, so the constructor default leaves the count at 0.
  Any counter = counter_class().create();
  auto add = I_Invokable_Generic::cast(counter.boundMethod(m_add));
  ASSERT_TRUE(add);

  auto message = [](const Any& result) {
    auto error = Error::cast(result);
    return error ? error->message().toUTF8() : std::string("<no error>");
  };
  // add declares one std::int64_t parameter, so a String is a type mismatch and a second
  // positional argument is one too many; both come back as Error values.
  EXPECT_EQ(message((*add)(String(u"x"))), "Types mismatch: expected Integer, got vesk.String.");
  EXPECT_EQ(message((*add)(Integer(1), Integer(2))), "Too many arguments: 1 expected, 2 given.");

  // A property setter checks its argument before it runs.
  auto property = property_of(counter, p_count);
  EXPECT_EQ(message(property->set(counter, Float(1.5))), "Types mismatch: expected Integer, got vesk.Float.");
  // A field checks its declared type.
  EXPECT_EQ(message(counter.setFieldValue(f_count, String(u"x"))), "Types mismatch: expected Integer, got vesk.String.");
  // Reading an undeclared field yields an Error naming the stripped identifier and the class, not
  // an exception.
  EXPECT_EQ(message(counter.fieldValue(field_ident_untyped("$missing"))), "Field 'missing' not found in: Counter.");
}

// Where an Integer is expected, a Float stands for the whole number it
// holds; any other Float is refused as a mismatch.
TEST(ClassTest, WholeFloatsPassForIntegers) {
  Any counter = counter_class().create();
  auto add = I_Invokable_Generic::cast(counter.boundMethod(m_add));
  ASSERT_TRUE(add);
  // Takes a C++ int, so a value must also fit in 32 bits after the whole-number check.
  const I_Invokable_Generic narrow =
      make_native_function([](int value) { return static_cast<std::int64_t>(value) * 2; }, String(u"twice"));
  const auto outcome = [](const Any& result) {
    if (auto error = Error::cast(result)) return "error: " + error->message().toUTF8();
    return display(result).toUTF8();
  };
  const std::string refused = "error: Types mismatch: expected Integer, got vesk.Float.";
  struct case_row {
    double value;
    std::string by_parameter;  // counter.add(value) on a count of 0, then reset
    std::string by_int;        // twice(value)
    std::string by_field;      // setting the Integer field
  };
  // Each row gives the outcome through a std::int64_t parameter, an int parameter and the Integer
  // field. Negative zero is refused although whole. 9223372036854775808.0 is 2^63, one past the
  // largest int64, and is refused. Its negative is exactly the smallest int64, which passes
  // everywhere but the int.
  const case_row cases[] = {
      {3.0, "3", "6", "3"},
      {-2.0, "-2", "-4", "-2"},
      {0.0, "0", "0", "0"},
      {-9223372036854775808.0, "-9223372036854775808", "error: Integer overflow on cast -9223372036854775808 to int",
       "-9223372036854775808"},
      {3.5, refused, refused, refused},
      {-0.0, refused, refused, refused},
      {9223372036854775808.0, refused, refused, refused},
      {std::numeric_limits<double>::quiet_NaN(), refused, refused, refused},
      {std::numeric_limits<double>::infinity(), refused, refused, refused},
      {-std::numeric_limits<double>::infinity(), refused, refused, refused},
  };
  for (const case_row& row : cases) {
    const std::string label = display(Float(row.value)).toUTF8();
    // Reset so that add answers 0 plus the converted value, e.g. 3.0 gives 3.
    ASSERT_TRUE(counter.setFieldValue(f_count, Integer(0)).is_none());
    EXPECT_EQ(outcome((*add)(Float(row.value))), row.by_parameter) << label;
    EXPECT_EQ(outcome(narrow(Float(row.value))), row.by_int) << label;
    // Reset again, since add just changed the count; a refused set then leaves this Integer 0 in
    // place.
    ASSERT_TRUE(counter.setFieldValue(f_count, Integer(0)).is_none());
    const Any set = counter.setFieldValue(f_count, Float(row.value));
    // On success the stored value is displayed; on failure the Error message is compared instead.
    EXPECT_EQ(set.is_none() ? display(counter.fieldValue(f_count)).toUTF8() : outcome(set), row.by_field) << label;
    // What is stored is an Integer, never the Float.
    EXPECT_TRUE(Integer::cast(counter.fieldValue(f_count))) << label;
  }
}

TEST(ClassTest, NarrowingToIntChecksTheRange) {
  auto narrow = make_native_function([](int value) { return static_cast<std::int64_t>(value) * 2; }, String(u"twice"),
                                     {String(u"value")});
  EXPECT_EQ(Integer::cast(narrow(Integer(21)))->value(), 42);
  // 2147483648 is one past the largest int and -2147483649 one below the smallest, so both
  // narrowings fail.
  auto error = Error::cast(narrow(Integer(2147483648LL)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message().toUTF8(), "Integer overflow on cast 2147483648 to int");
  // The overflow is reported as an Error flagged as coming from an exception.
  EXPECT_TRUE(error->exception());
  auto low = Error::cast(narrow(Integer(-2147483649LL)));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->message().toUTF8(), "Integer overflow on cast -2147483649 to int");
}

TEST(ClassTest, NamedArgumentsUseDefaultsAndReportMistakes) {
  // Three String parameters and a single default, "!", which the named calls below show filling c.
  auto join = make_native_function(
      [](const String& a, const String& b, const String& c) { return String(a.str() + b.str() + c.str()); },
      String(u"join"), {String(u"a"), String(u"b"), String(u"c")}, {String(u"!")});

  auto text = [](const Any& result) {
    if (auto s = String::cast(result)) return s->toUTF8();
    if (auto e = Error::cast(result)) return "error: " + e->message().toUTF8();
    return std::string("?");
  };
  // Named arguments match by name whatever their order, so b before a still joins x, y and the
  // default.
  EXPECT_EQ(text(join.invokeNamed({{String(u"b"), String(u"y")}, {String(u"a"), String(u"x")}})), "xy!");
  EXPECT_EQ(text(join.invokeNamed({{String(u"a"), String(u"x")}})), "error: Missing argument: b.");
  EXPECT_EQ(text(join.invokeNamed({{String(u"a"), String(u"x")}, {String(u"b"), String(u"y")}, {String(u"z"), String(u"?")}})),
            "error: Unknown argument: z.");
  // A HashMap from String keys can also carry the named arguments, passed through invokeWith.
  HashMap_Generic named(Type::of(String::getClass()));
  named.put(String(u"a"), String(u"1"));
  named.put(String(u"b"), String(u"2"));
  named.put(String(u"c"), String(u"3"));
  EXPECT_EQ(text(join.invokeWith(named)), "123");
  // One positional argument fills a; b has no default, so the call fails just as the named form
  // did.
  EXPECT_EQ(text(join(String(u"p"))), "error: Missing argument: b.");
}

TEST(ClassTest, NativeExceptionsBecomeErrors) {
  // The runtime_error thrown in native code comes back as an Error carrying its what() text, not
  // as a thrown exception.
  auto thrower = make_native_function([]() -> Any { throw std::runtime_error("boom"); }, String(u"thrower"));
  auto error = Error::cast(thrower());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message().toUTF8(), "boom");
  EXPECT_TRUE(error->exception());
}

TEST(ClassTest, BindingLeadingArguments) {
  auto minus = make_native_function([](std::int64_t a, std::int64_t b) { return a - b; }, String(u"minus"),
                                    {String(u"a"), String(u"b")});
  // Fixes a at 10 and answers a function over the remaining parameter b, so calling it with 3
  // computes 10 - 3 = 7.
  auto from_ten = minus.bindArgsImpl({Integer(10)});
  EXPECT_EQ(from_ten.parameterCount(), 1U);
  EXPECT_EQ(from_ten.signature().parameters().front().name(), u"b");
  EXPECT_EQ(Integer::cast(from_ten(Integer(3)))->value(), 7);
}

TEST(ClassTest, InheritanceAncestorsAndFieldLayout) {
  const Class_Generic base = counter_class();
  const Class_Generic derived = *Class_Generic::cast(
      class_builder_base("LabelledCounter")
          .add_entry(entry_bases, base)
          .add_entry(entry_field, field_builder("$tag"))
          .defclass_impl());
  EXPECT_TRUE(base.isAncestor(derived));
  EXPECT_FALSE(derived.isAncestor(base));
  EXPECT_TRUE(any_class().isAncestor(derived));
  // The inherited count comes before the derived tag.
  const std::vector<field_ident_untyped> fields = derived.fields_idents();
  ASSERT_EQ(fields.size(), 2U);
  EXPECT_EQ(fields[0].utf8(), "count");
  EXPECT_EQ(fields[1].utf8(), "tag");
  // Methods and the constructor are inherited.
  Any instance = derived.create({Integer(3)});
  EXPECT_EQ(Integer::cast(instance.propertyValue(p_count))->value(), 3);
  EXPECT_TRUE(derived.definedMethod(m_add));
  // add is reachable through the base yet counted once.
  EXPECT_EQ(derived.definedMethods().count(String(u"add")), 1U);
}

TEST(ClassTest, AnImplementingBaseWinsOverAnInterfaceThatOnlyDeclares) {
  // The interface comes first among the bases, as proxy classes list them.
  const Class_Generic derived = *Class_Generic::cast(class_builder_base("CountingSequence")
                                                         .add_entry(entry_bases, I_Iterable_Generic::getClass(),
                                                                    counter_class())
                                                         .defclass_impl());
  // Implementing defines iter, which I_Iterable only declares.
  const Class_Generic implementing = *Class_Generic::cast(
      class_builder_base("Implementing")
          .add_entry(entry_bases, I_Iterable_Generic::getClass())
          .add_entry(entry_methods, method_builder_base("iter").assign_func([](const Any&) { return 7; }))
          .defclass_impl());
  // derived comes first but reaches iter only through the interface. The lookup must still choose
  // implementing's definition, so invoking it with a none self answers 7.
  const Class_Generic combined = *Class_Generic::cast(
      class_builder_base("Combined").add_entry(entry_bases, derived, implementing).defclass_impl());
  auto iter = combined.definedMethod(method_ident_untyped::literal("iter"));
  ASSERT_TRUE(iter);
  EXPECT_EQ(display(iter->invokeWith({Any()})), u"7");
  EXPECT_TRUE(combined.definedMethod(m_add));
}

TEST(ClassTest, GenericSpecialisationsAreCachedAndDescend) {
  const Class_Generic strings = List_Generic::genericInstance(Type::of(String::getClass()));
  // The same parameter type gives back the very same class object, while a different parameter
  // type gives a different class.
  EXPECT_TRUE(strings.same(List_Generic::genericInstance(Type::of(String::getClass()))));
  EXPECT_FALSE(strings.same(List_Generic::genericInstance(Type::of(Integer::getClass()))));
  EXPECT_TRUE(strings.genericDefinition().same(List_Generic::getClass()));
  ASSERT_EQ(strings.parameters().size(), 1U);
  EXPECT_EQ(strings.parameters().front().toString(), u"String");
  // The specialisation descends from both the generic List and its sequence interface.
  EXPECT_TRUE(I_Sequence_Generic::getClass().isAncestor(strings));
  EXPECT_TRUE(List_Generic::getClass().isAncestor(strings));
}

TEST(ClassTest, FinaliserRunsOnceWhenTheLastHandleGoes) {
  // Static so the captureless finaliser lambda can reach it; reset so the count starts from 0 on
  // each run.
  static int finalised = 0;
  finalised = 0;
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Finalised")
          .add_entry(entry_finaliser, finaliser([](const Any& instance) {
                       ++finalised;
                       EXPECT_EQ(raw_class_of(instance).name(), u"Finalised");
                     }))
          .defclass_impl());
  const std::int64_t before = live_object_count();
  {
    Any first = cls.create();
    // A second handle to the same object; leaving the scope drops both, and only the last drop
    // runs the finaliser, once.
    Any second = first;
    EXPECT_EQ(finalised, 0);
  }
  EXPECT_EQ(finalised, 1);
  // The object is released as well, so the live count returns to its earlier value.
  EXPECT_EQ(live_object_count(), before);
}

TEST(ClassTest, DynamicMemberProtocolIsConsulted) {
  const property_ident_untyped p_anything("$$anything");
  // $__property__ answers a Property for a name it knows and a none value otherwise; $__display__
  // and $__compare__ supply the display text and the ordering.
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Dynamic")
          .add_entry(entry_methods,
                     method_builder_base("$__property__")
                         .assign_func([](const Any& /*self*/, const String& name) -> Any {
                           if (name == u"anything") return Property::constant(String(u"dynamic"));
                           return {};
                         })
                         .signature("name"),
                     method_builder_base("$__display__")
                         .assign_func([](const Any& /*self*/) { return String(u"<dynamic>"); }),
                     method_builder_base("$__compare__")
                         .assign_func([](const Any& /*self*/, const Any& /*other*/) { return std::int64_t{0}; })
                         .signature("other"))
          .defclass_impl());
  Any instance = cls.create();
  EXPECT_EQ(String::cast(instance.propertyValue(p_anything))->str(), u"dynamic");
  // For any other name the hook answers none, so no property is found.
  EXPECT_FALSE(property_of(instance, p_count));
  EXPECT_EQ(display(instance), u"<dynamic>");
  // Both instances compare as 0 because $__compare__ answers 0 whatever the other value.
  EXPECT_EQ(compare_objects(instance, cls.create()), 0);
}

TEST(ClassTest, InsertedPropertiesBelongToOneObject) {
  const property_ident_untyped p_extra("$$extra");
  Any a = counter_class().create();
  Any b = counter_class().create();
  // The property goes onto a alone; b, from the same class, still fails the lookup, and a's own
  // properties list only this one.
  EXPECT_TRUE(insert_property_value(a, p_extra, Integer(9)).is_none());
  EXPECT_EQ(Integer::cast(a.propertyValue(p_extra))->value(), 9);
  EXPECT_EQ(Error::cast(b.propertyValue(p_extra))->message().toUTF8(), "Property 'extra' not found in: {Counter}.");
  const auto own = own_properties_of(a);
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(own.front().first, u"extra");
}

// Members added to a class other threads can already see (as modules gain
// theirs): each addition is seen at once, on any thread, and a run of them
// keeps memory in proportion to the table, not to its square.
TEST(ClassTest, MembersAddedAfterSharingAreSeenAndKeepLittleMemory) {
  // Starts with no members; properties are added one at a time after the class exists and can be
  // seen from other threads.
  const Class_Generic cls = *Class_Generic::cast(class_builder_base("Grown").defclass_impl());
  const Property value = property_builder("v").assign_getter_value(Integer(1)).property();
  constexpr int count = 3000;
  std::vector<property_ident_untyped> idents;
  idents.reserve(count);
  for (int i = 0; i < count; ++i) {
    idents.push_back(property_ident_untyped::literal(String::fromUTF8("m" + std::to_string(i))));
  }
  // mallinfo2 is the glibc heap report; bytes in use in the arena plus mmapped bytes approximate
  // the heap taken.
  const auto heap = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = heap();
  for (int i = 0; i < count; ++i) {
    cls.add_class_property_unsafe(idents[i], value);
    // On every thousandth addition a new thread looks the property up, so it must be visible
    // without the adding thread doing anything more.
    if (i % 1000 == 0) {
      bool seen = false;
      std::thread([&] { seen = cls.definedProperty(idents[i]).has_value(); }).join();
      EXPECT_TRUE(seen) << i;
    }
  }
  EXPECT_EQ(cls.properties().size(), static_cast<std::size_t>(count));
  const std::size_t after = heap();
  // An allocator that reports nothing leaves both readings at 0, which would make the memory bound
  // meaningless.
  if (before == 0 && after == 0) GTEST_SKIP() << "this allocator gives no heap statistics";
  // One table of this size takes well under 100 bytes per member.
  EXPECT_LT(after - before, std::size_t{1000} * count);
}

TEST(IdentifierTest, DeclaredFormsStripTheirPrefix) {
  EXPECT_EQ(property_ident_untyped("$$defaults").utf8(), "defaults");
  EXPECT_EQ(method_ident_untyped("$importAllModules").utf8(), "importAllModules");
  EXPECT_EQ(field_ident_untyped("$_pyobj").utf8(), "_pyobj");
  // literal keeps the text exactly as written, so $kept keeps its $, and a declared $x equals a
  // literal x.
  EXPECT_EQ(method_ident_untyped::literal("$kept").utf8(), "$kept");
  EXPECT_EQ(method_ident_untyped("$x"), method_ident_untyped::literal("x"));
  EXPECT_EQ(create_literal_method_identifier("concat").name(), u"concat");
}

TEST(TypeTest, UnionsOptionsAndSpecialisation) {
  const Type integer = Type::of(Integer::getClass());
  const Type text = Type::of(String::getClass());
  // Accepts an Integer or a none value; toClass names Integer by default but answers nothing when
  // passed false.
  const Type option = Type::option(integer);
  EXPECT_TRUE(option.isOption());
  EXPECT_EQ(option.toClass()->name(), u"Integer");
  EXPECT_FALSE(option.toClass(false));
  EXPECT_TRUE(option.accepts(Integer(1)));
  EXPECT_TRUE(option.accepts(Any()));
  EXPECT_FALSE(option.accepts(String(u"x")));
  EXPECT_TRUE(integer.specializes(option));
  EXPECT_FALSE(option.specializes(integer));
  // A union with Any collapses to Any; a repeated member is dropped and the rest print joined by a
  // bar.
  EXPECT_TRUE(Type::union_of({integer, Type::any()}).isAny());
  EXPECT_EQ(Type::union_of({integer, text, integer}).toString(), u"Integer | String");
  EXPECT_TRUE(Type::union_of({integer, text}) == Type::union_of({integer, text}));
  EXPECT_TRUE(Type::of(Error::getClass()).specializes(Type::of(any_class())));
  EXPECT_TRUE(Type::of(StopIteration::getClass()).specializes(Type::of(Error::getClass())));
}

TEST(SignatureTest, TextForms) {
  // a is typed Integer, b is untyped with default 2, and the result type is String.
  Signature signature(Type::of(String::getClass()),
                      {Parameter(String(u"a"), Type::of(Integer::getClass())), Parameter(String(u"b"))}, {Integer(2)});
  EXPECT_EQ(signature.toString(signature_names), u"a, b");
  // A raw flag value gives the parenthesised form with the return type, as the expectation shows.
  EXPECT_EQ(signature.toString(17), u"(a, b) -> String");
  EXPECT_EQ(signature.toString(signature_names | signature_types | signature_defaults),
            u"a: Integer, b: Untyped = 2");
}

}  // namespace
}  // namespace vesk
