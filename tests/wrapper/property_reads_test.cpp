// Property reads on wrapped instances, which go through a cache of resolved
// getters: every read must answer what the host's own lookup answers at
// that moment, whatever was read before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/python_test_support.hpp"
#include "wrapper/attribute_names.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

Any run(const std::u16string& code, const Any& locals) { return evaluate(String(code), locals, None(), None()); }

// A getter of (object) answering a fixed text.
Property text_property(const char16_t* text) {
  return Property(make_native_function([text](const Any&) { return String(text); }, String(u"get")));
}

Class_Generic class_with_texts(const char* name, std::initializer_list<std::pair<const char*, const char16_t*>> texts,
                               const Any& base = {}) {
  class_builder_base builder(name);
  if (!base.is_none()) builder.add_entry(entry_bases, base);
  Class_Generic cls = *Class_Generic::cast(builder.defclass_impl());
  for (const auto& [property, text] : texts) {
    cls.add_class_property_unsafe(property_ident_untyped::literal(property), text_property(text));
  }
  return cls;
}

// The attribute name as code holds it (borrowed: such names are immortal),
// or null. Needs the interpreter lock.
PyObject* name_in_code(const std::string& attribute) {
  py_ref code = py_ref::steal(Py_CompileString(("o." + attribute).c_str(), "<test>", Py_eval_input));
  py_ref names = py_ref::steal(code ? PyObject_GetAttrString(code.get(), "co_names") : nullptr);
  if (!names || !PyTuple_Check(names.get()) || PyTuple_GET_SIZE(names.get()) != 2) return nullptr;
  return PyTuple_GET_ITEM(names.get(), 1);
}

TEST(PropertyReadTest, NamesInCodeAreTheCachedKind) {
  // The cache serves only names that live as long as the process; if the
  // names in code were not of that kind, the tests below would not reach it.
  gil_guard gil;
  PyObject* name = name_in_code("shade");
  ASSERT_TRUE(name);
  EXPECT_TRUE(is_lasting_name(name));
  py_ref made = py_ref::steal(PyUnicode_FromString("shade"));
  EXPECT_FALSE(is_lasting_name(made.get()));
}

TEST(PropertyReadTest, ClassChangesReachLaterReads) {
  const Class_Generic base = class_with_texts("ReadBase", {{"shade", u"base"}});
  const Class_Generic cls = class_with_texts("Read", {{"x", u"first"}}, base);
  const Any locals = variables({{u"o", cls.create()}});
  const std::u16string both = u"return o.x + ' ' + o.shade";
  EXPECT_EQ(text_of(run(both, locals)), "first base");
  EXPECT_EQ(text_of(run(both, locals)), "first base");

  cls.add_class_property_unsafe(property_ident_untyped::literal("x"), text_property(u"second"));
  EXPECT_EQ(text_of(run(both, locals)), "second base");
  // An override in the class hides the parent's property from then on.
  cls.add_class_property_unsafe(property_ident_untyped::literal("shade"), text_property(u"own"));
  EXPECT_EQ(text_of(run(both, locals)), "second own");

  // A name that was no property becomes one when a parent gains it.
  EXPECT_EQ(message_of(run(u"return o.late", locals)), "Field 'late' not found in: Read.");
  base.add_class_property_unsafe(property_ident_untyped::literal("late"), text_property(u"arrived"));
  EXPECT_EQ(text_of(run(u"return o.late", locals)), "arrived");
}

TEST(PropertyReadTest, PropertiesAttachedToAnObjectComeFirst) {
  const Class_Generic cls = class_with_texts("ReadAttached", {{"x", u"class"}});
  const Any attached = cls.create();
  const Any locals = variables({{u"a", attached}, {u"b", cls.create()}});
  const std::u16string both = u"return a.x + ' ' + b.x";
  EXPECT_EQ(text_of(run(both, locals)), "class class");
  ASSERT_TRUE(insert_property_value(attached, property_ident_untyped::literal("x"), String(u"own")).is_none());
  EXPECT_EQ(text_of(run(both, locals)), "own class");
}

TEST(PropertyReadTest, DynamicMembersAreAskedOnEveryRead) {
  static std::int64_t asked = 0;
  asked = 0;
  const I_Invokable_Generic answer = make_native_function(
      [](const Any& /*self*/, const String& name) -> Any {
        if (name != u"x") return {};
        return Property::constant(Integer(++asked));
      },
      String(u"__property__"), {String(u"self"), String(u"name")}, {}, false);

  const Class_Generic dynamic = *Class_Generic::cast(class_builder_base("ReadDynamic").defclass_impl());
  dynamic.add_class_method_unsafe(ids::property_, answer);
  const std::u16string three = u"return ' '.join(str(o.x) for _ in range(3))";
  EXPECT_EQ(text_of(run(three, variables({{u"o", dynamic.create()}}))), "1 2 3");

  // A class that takes up the protocol after its properties were read.
  const Class_Generic late = class_with_texts("ReadLateDynamic", {{"x", u"fixed"}});
  const Any locals = variables({{u"o", late.create()}});
  EXPECT_EQ(text_of(run(three, locals)), "fixed fixed fixed");
  late.add_class_method_unsafe(ids::property_, answer);
  EXPECT_EQ(text_of(run(three, locals)), "4 5 6");
}

TEST(PropertyReadTest, EveryClassAndNameKeepsItsOwnAnswer) {
  // Each class has more names than the cache has places, so pairs of one
  // class share places, and so do pairs of different classes: none may
  // answer for another.
  constexpr std::int64_t class_count = 3;
  constexpr std::int64_t name_count = 1100;
  List_Generic objects;
  std::string expected;
  for (std::int64_t i = 0; i < class_count; ++i) {
    const Class_Generic cls =
        *Class_Generic::cast(class_builder_base("ReadMany" + std::to_string(i)).defclass_impl());
    for (std::int64_t j = 0; j < name_count; ++j) {
      const std::int64_t answer = i * 10000 + j;
      cls.add_class_property_unsafe(
          property_ident_untyped::literal("p" + std::to_string(j)),
          Property(make_native_function([answer](const Any&) { return answer; }, String(u"get"))));
      expected += (j ? ":" : (i ? "," : "")) + std::to_string(answer);
    }
    objects.append(cls.create());
  }
  std::u16string reads;
  for (std::int64_t j = 0; j < name_count; ++j) {
    reads += u"o.p" + String(Integer(j).toString()).str() + u", ";
  }
  const std::u16string code = u"return ','.join(':'.join(str(v) for v in (" + reads + u")) for o in objects)";
  const Any locals = variables({{u"objects", objects}});
  EXPECT_EQ(text_of(run(code, locals)), expected);
  EXPECT_EQ(text_of(run(code, locals)), expected);
}

TEST(PropertyReadTest, ReadsAgreeWithTheGeneralLookup) {
  const Class_Generic base = class_with_texts("ReadAgreeBase", {{"inherited", u"from base"}});
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("ReadAgree")
          .add_entry(entry_bases, base)
          .add_entry(entry_field, field_builder("$count"))
          .add_entry(entry_properties,
                     property_builder("count").assign_getter([](const Any& self) {
                       return self.fieldValue(field_ident_untyped("$count"));
                     }),
                     property_builder("fixed").assign_getter([] { return String(u"independent"); }),
                     property_builder("failing").assign_getter([](const Any&) -> Any {
                       return Error(String(u"no reading today"));
                     }))
          .defclass_impl());
  const Any object = cls.create();
  ASSERT_TRUE(object.setFieldValue(field_ident_untyped("$count"), Integer(12)).is_none());
  const Any locals = variables({{u"o", object}});

  // A name made at run time is no lasting name: the general lookup answers.
  for (const char16_t* name : {u"count", u"fixed", u"inherited", u"failing", u"missing"}) {
    const std::u16string attribute(name);
    const Any cached = run(u"return repr(o." + attribute + u")", locals);
    const Any general = run(u"return repr(getattr(o, ''.join(['" + attribute + u"'])))", locals);
    if (Error::cast(general)) {
      EXPECT_EQ(message_of(cached), message_of(general)) << text_of(String(attribute));
    } else {
      EXPECT_EQ(text_of(cached), text_of(general)) << text_of(String(attribute));
    }
  }
  EXPECT_EQ(text_of(run(u"return f'{o.count} {o.fixed} {o.inherited}'", locals)), "12 independent from base");
  EXPECT_EQ(message_of(run(u"return o.failing", locals)), "no reading today");
}

TEST(PropertyReadTest, FieldGettersAnswerTheFieldAsItIsNow) {
  // Such reads take the field from its slot without calling the getter;
  // they must see every write, every kind of value, and members attached
  // to the object first.
  const field_ident_untyped f_value("$value");
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("ReadField")
          .add_entry(entry_field, field_builder("$other"), field_builder("$value"))
          .add_entry(entry_properties, property_builder("value").assign_getter_field("$value"))
          .defclass_impl());
  const Any object = cls.create();
  const Any locals = variables({{u"o", object}});
  const std::u16string read = u"return repr(o.value)";
  for (const auto& [value, expected] : std::vector<std::pair<Any, std::string>>{
           {Integer(7), "7"},
           {Integer(std::int64_t{1} << 40), "1099511627776"},
           {Float(2.5), "2.5"},
           {String(u"text"), "'text'"},
           {Any(), "None"},
           {Boolean(true), "True"}}) {
    ASSERT_TRUE(object.setFieldValue(f_value, value).is_none());
    EXPECT_EQ(text_of(run(read, locals)), expected);
  }
  // The getter is an ordinary function for every other caller.
  ASSERT_TRUE(object.setFieldValue(f_value, Integer(3)).is_none());
  const auto getter = I_Invokable_Generic::cast(cls.definedProperty(property_ident_untyped::literal("value"))->getter());
  ASSERT_TRUE(getter);
  EXPECT_EQ(display(getter->invokeWith({object})).toUTF8(), "3");
  ASSERT_TRUE(insert_property_value(object, property_ident_untyped::literal("value"), String(u"own")).is_none());
  EXPECT_EQ(text_of(run(read, locals)), "'own'");
}

TEST(PropertyReadTest, ErrorValuesRaiseThemselves) {
  // An Error answers the properties Error itself defines (an exception's
  // "vesk" is read for them); reading any other member raises the error.
  gil_guard gil;
  py_ref wrapped = py_ref::steal(wrap_host_value(Error(String(u"the error itself"))));
  ASSERT_TRUE(wrapped);
  PyObject* message = name_in_code("message");
  PyObject* other = name_in_code("append");
  ASSERT_TRUE(message && other);
  for (int read = 0; read < 2; ++read) {
    py_ref text = py_ref::steal(PyObject_GetAttr(wrapped.get(), message));
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(from_python(text.get())), "the error itself");
    EXPECT_FALSE(PyObject_GetAttr(wrapped.get(), other));
    EXPECT_EQ(message_of(fetch_python_error()), "the error itself");
  }
}

}  // namespace
}  // namespace vesk::python
