// Which names Python code reaches on wrapped host values, and what reading
// made-up names costs the host.
#include <gtest/gtest.h>

#include <string>

#include "support/python_test_support.hpp"
#include "vesk/ident_lookup.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// Field identifiers that host code uses to read and write the private fields directly, bypassing
// Python.
const field_ident_untyped f_orders("$_orders");
const field_ident_untyped f_rate("$_rate");

// A cart whose public discount setter checks its range; the rate and the
// order count behind it are private.
Class_Generic guarded_cart_class() {
  // The class is built once on the first call and shared by every test here; each test creates its
  // own instance.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("GuardedCart")
          .add_entry(entry_field, field_builder("$_orders", Type::of(Integer::getClass())),
                     field_builder("$_rate", Type::of(Float::getClass())))
          .add_entry(entry_properties,
                     property_builder("discount")
                         .assign_getter([](const Any& self) { return self.fieldValue(f_rate); })
                         .assign_setter([](const Any& self, double value) -> Any {
                           // Range checks of the public setter. The text reaches Python prefixed
                           // with the property name, and, as the test below shows, a period is
                           // added when the text lacks one.
                           if (value < 0) return Error(String(u"A negative discount"));
                           if (value > 100) return Error(String(u"The discount must be 0 to 100."));
                           // Only values from 0 to 100 reach the field, stored as a Float.
                           return self.setFieldValue(f_rate, Float(value));
                         }),
                     property_builder("_discount")
                         .assign_getter([](const Any& self) { return self.fieldValue(f_rate); })
                         .assign_setter([](const Any& self, double value) { return self.setFieldValue(f_rate, Float(value)); }))
          .add_entry(entry_module, "app.guarded")
          .defclass_impl());
  return cls;
}

TEST(MemberReachTest, PrivateHostMembersCannotBeWrittenOrDeleted) {
  const Any cart = guarded_cart_class().create();
  ASSERT_TRUE(cart.setFieldValue(f_orders, Integer(3)).is_none());
  ASSERT_TRUE(cart.setFieldValue(f_rate, Float(10)).is_none());
  // Each statement runs in its own exec, so one refusal does not stop the rest. Even _discount,
  // whose setter accepts any value, must be refused.
  const std::u16string code =
      u"out = []\n"
      u"for statement in ('c._discount = 250.5', 'c._orders = 5', 'c._rate = 1.0', 'del c._orders', 'del c._rate'):\n"
      u"    try:\n"
      u"        exec(statement, {'c': c})\n"
      u"        out.append('written')\n"
      u"    except AttributeError:\n"
      u"        out.append('refused')\n"
      u"return ' '.join(out)";
  EXPECT_EQ(text_of(evaluate(String(code), variables({{u"c", cart}}), None(), None())),
            "refused refused refused refused refused");
  // Host-side reads show nothing changed: orders is still 3 and rate is still 10.
  EXPECT_EQ(display(cart.fieldValue(f_orders)).toUTF8(), "3");
  EXPECT_EQ(display(cart.fieldValue(f_rate)).toUTF8(), "10.0");
  // The public setter still checks its range, and still works.
  EXPECT_EQ(message_of(evaluate(String(u"c.discount = 250.5"), variables({{u"c", cart}}), None(), None())),
            "discount: The discount must be 0 to 100.");
  EXPECT_EQ(message_of(evaluate(String(u"c.discount = -1"), variables({{u"c", cart}}), None(), None())),
            "discount: A negative discount.");
  // 25 is within range, so the assignment returns None and the field then reads 25.0.
  EXPECT_TRUE(evaluate(String(u"c.discount = 25"), variables({{u"c", cart}}), None(), None()).is_none());
  EXPECT_EQ(display(cart.fieldValue(f_rate)).toUTF8(), "25.0");
}

TEST(MemberReachTest, MadeUpNamesAreNotKeptByTheHost) {
  const Any cart = guarded_cart_class().create();
  const Any locals = variables({{u"c", cart}});
  // Interned names are counted before 422000 lookups of missing names (400000 + 20000 + 2000); the
  // lookups may add fewer than 100.
  const std::size_t before = detail::interned_count();
  // The names are tried with and without a leading underscore, and also as names written in code
  // that exec compiles.
  const std::u16string code =
      u"for i in range(400000):\n"
      u"    try:\n"
      u"        getattr(c, f'_made_up_{i}')\n"
      u"    except AttributeError:\n"
      u"        pass\n"
      u"for i in range(20000):\n"
      u"    try:\n"
      u"        getattr(c, f'made_up_{i}')\n"
      u"    except Exception:\n"
      u"        pass\n"
      u"for i in range(2000):\n"  // names in code, which Python keeps
      u"    exec(f'try:\\n    c.in_code_{i}\\nexcept Exception:\\n    pass', {'c': c})\n"
      u"return 'done'";
  ASSERT_EQ(text_of(evaluate(String(code), locals, None(), None())), "done");
  EXPECT_LT(detail::interned_count() - before, 100U);
  // A name that becomes a member is the host's from then on.
  EXPECT_EQ(display(evaluate(String(u"c.made_up_7 = 7\nreturn c.made_up_7"), locals, None(), None())).toUTF8(), "7");
}

TEST(MemberReachTest, MembersAnsweredByNameSeeNamesTheHostNeverHeard) {
  const I_Invokable_Generic answer = make_native_function(
      [](const Any& /*self*/, const String& name) -> Any {
        // Only names starting with never_heard_ are answered, each as a constant property holding
        // the name plus '!'. Any other name gets an empty Any.
        if (!name.startsWith(u"never_heard_")) return {};
        return Property::constant(String(name.str() + u"!"));
      },
      String(u"__property__"), {String(u"self"), String(u"name")}, {}, false);
  const Class_Generic dynamic = *Class_Generic::cast(class_builder_base("NamedOnRequest").defclass_impl());
  // The method is registered under ids::property_, which the test shows is asked for members the
  // class does not declare.
  dynamic.add_class_method_unsafe(ids::property_, answer);
  // The names an evaluation with variables needs itself are interned first.
  text_of(evaluate(String(u"return o"), variables({{u"o", Integer(1)}}), None(), None()));
  // The count is taken after the warm-up evaluation, so that only reading the two never_heard_
  // members could change it; it must stay the same.
  const std::size_t before = detail::interned_count();
  EXPECT_EQ(text_of(evaluate(String(u"return o.never_heard_1 + o.never_heard_2"),
                             variables({{u"o", dynamic.create()}}), None(), None())),
            "never_heard_1!never_heard_2!");
  EXPECT_EQ(detail::interned_count(), before);
}

}  // namespace
}  // namespace vesk::python
