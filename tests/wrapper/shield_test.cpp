// Every slot that runs host code turns a native exception into a Python
// exception; none unwinds into the interpreter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/child_process.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;
using testing::variables;

// A host value whose text cannot be made: display() throws.
class textless_value final : public object_value {
 public:
  // Reported as an ordinary object of any_class, so the only thing that fails is making its text.
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return any_class(); }
  // Throwing rather than returning an empty optional is the point: the expected report shows that
  // both str(v) and the attribute set v.x = 1 reach this and must end as RuntimeError: no text.
  std::optional<std::u16string> display_text() const override { throw std::runtime_error("no text"); }
};

// Serves both as the interface method and as the native next slot, so the explicit next(it) and
// the comprehension's iteration both end in this throw.
Any fail_next(const Any& /*self*/) { throw std::runtime_error("no next"); }

// An iterator whose native step throws.
Class_Generic failing_iterator_class() {
  // Built once, on the first call, by a function-local static; every later call returns the same
  // class.
  static const Class_Generic cls = [] {
    // The untyped iterator instance is both the base and the interface whose next is implemented.
    const Class_Generic iterator = I_Iterator_Generic::genericInstance(Type::untyped());
    return *Class_Generic::cast(class_builder_base("FailingIterator")
                                    .add_entry(entry_bases, iterator)
                                    .add_entry(entry_interface, iterator,
                                               method_builder_base("next").assign_func(fail_next).signature("self"))
                                    .natives({.next = fail_next})
                                    .defclass_impl());
  }();
  return cls;
}

// In a child, as a native exception unwinding into the interpreter ends
// the process.
TEST(ShieldTest, NativeExceptionsInSlotsBecomePythonExceptions) {
  gil_guard gil;  // held across fork(), as the interpreter requires
  // The fork hooks keep the interpreter's state consistent in parent and child around fork(); the
  // string the lambda returns comes back as outcome.output.
  const auto outcome = vesk::testing::run_in_child(
      [] {
        // Two reads per kind of slot: the first two reach display_text, the last two reach the
        // failing iterator step.
        const char* expressions[] = {"str(v)", "v.x = 1", "next(it)", "[i for i in it]"};
        std::string report;
        for (const char* expression : expressions) {
          // The try/except turns a converted exception into the value 'Type: message'; fresh
          // objects are made for each expression.
          const Any result = evaluate(String::fromUTF8(std::string("try:\n    ") + expression +
                                                       "\nexcept Exception as e:\n"
                                                       "    return type(e).__name__ + ': ' + str(e)"),
                                      variables({{u"v", Any::make<textless_value>()},
                                                 {u"it", failing_iterator_class().create()}}),
                                      None(), None());
          report += std::string(expression) + " -> " + text_of(result) + "\n";
        }
        return report;
      },
      std::chrono::seconds(60), {.before = [] { PyOS_BeforeFork(); },
                                 .in_parent = [] { PyOS_AfterFork_Parent(); },
                                 .in_child = [] { PyOS_AfterFork_Child(); }});
  // A zero signal means the child ended normally instead of aborting on an exception that unwound
  // into the interpreter.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.output,
            "str(v) -> RuntimeError: no text\n"
            "v.x = 1 -> RuntimeError: no text\n"
            "next(it) -> RuntimeError: no next\n"
            "[i for i in it] -> RuntimeError: no next\n");
}

TEST(ShieldTest, MethodEntriesTakenFromTheTypeSayHowToCall) {
  // The signature leaves out self: the lambda's first parameter takes the instance.
  const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Till")
          .add_entry(entry_methods, method_builder_base("add")
                                        .assign_func([](const Any& /*self*/, const String& /*what*/, double amount) {
                                          return amount;
                                        })
                                        .signature("what, amount"))
          .add_entry(entry_module, "app.shop")
          .defclass_impl());
  // Calling through type(c) passes the instance explicitly, and that form is refused with a
  // TypeError.
  const Any result = evaluate(String(u"try:\n    type(c).add(c, 'x', 1.0)\nexcept TypeError as e:\n    return str(e)"),
                              variables({{u"c", cls.create()}}), None(), None());
  // The class is named by its module path: "app.shop" and "Till" give vesk~app`shop`Till, with the
  // dot turned into a backquote.
  EXPECT_EQ(text_of(result),
            "Methods of vesk~app`shop`Till are called on the instance, as instance.method(arguments), not through the "
            "type.");
  // On the instance the host method is found and called.
  EXPECT_EQ(display(evaluate(String(u"return c.add('x', 1.5)"), variables({{u"c", cls.create()}}), None(), None())),
            u"1.5");
}

}  // namespace
}  // namespace vesk::python
