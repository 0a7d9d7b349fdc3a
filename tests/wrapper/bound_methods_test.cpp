// Methods taken from host instances bind Python's arguments themselves; a
// method object that was first asked for anything else (here its __doc__)
// calls through the host bound function. Both must answer alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;
using testing::variables;

// Builds the Till class on first call and hands back that same class on every later call, so all
// tests share it. Its line method binds item, price and quantity, with quantity defaulting to 1.
// It answers with the item, a space, then price times quantity as a Float: 'tea', 2.5, 3 gives
// "tea 7.5".
Class_Generic till_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Till")
          .add_entry(entry_methods,
                     method_builder_base("line")
                         .assign_func([](const Any& /*self*/, const String& item, double price, std::int64_t quantity) {
                           // Price arrives as a double even when Python passed an int, and the
                           // product goes through Float's text, so 'tea', 2, 3 shows "tea 6.0",
                           // not "tea 6".
                           return String(item.str() + u" " + Float(price * static_cast<double>(quantity)).toString().str());
                         })
                         .signature("item, price, quantity")
                         .assign_defaults({Integer(1)})
                         .assign_doc("Prices a line."))
          .add_entry(entry_module, "app.till")
          .defclass_impl());
  return cls;
}

// Wraps one expression in try so that both a value and a raised exception come back as "TypeName
// text". Binding failures then show their Python exception type, e.g. "RuntimeError Missing
// argument: price.". The code is pasted after "r = ", so it must be a single expression.
std::string outcome(const std::u16string& code, const Any& locals) {
  const std::u16string wrapped = u"try:\n"
                                 u"    r = " + code + u"\n"
                                 u"    return type(r).__name__ + ' ' + str(r)\n"
                                 u"except BaseException as e:\n"
                                 u"    return type(e).__name__ + ' ' + str(e)\n";
  return text_of(evaluate(String(wrapped), locals, None(), None()));
}

TEST(BoundMethodTest, LightCallsAnswerAsTheHostBoundFunction) {
  // One instance serves every row; the rows never change it.
  const Any locals = variables({{u"t", till_class().create()}});
  struct case_row {
    const char16_t* arguments;
    const char* expected;
  };
  // Each row holds argument text and the one outcome both call paths must give. Failures raised as
  // RuntimeError carry the host's wording; TypeError and OverflowError rows carry Python's own
  // wording.
  const std::vector<case_row> cases = {
      {u"'tea', 2.5, quantity=3", "str tea 7.5"},
      {u"'tea', 2, 3", "str tea 6.0"},  // Integer to Float
      {u"'tea', 2.5", "str tea 2.5"},
      {u"quantity=2, price=1.5, item='jam'", "str jam 3.0"},
      {u"'tea', quantity=2, price=1.5", "str tea 3.0"},
      {u"**{'item': 'tea', 'price': 1.0}", "str tea 1.0"},
      {u"'tea'", "RuntimeError Missing argument: price."},
      {u"'tea', 1.0, item='jam'", "TypeError line() got multiple values for argument 'item'"},
      {u"'tea', 1.0, 2, 3", "RuntimeError Too many arguments: 3 expected, 4 given."},
      {u"'tea', 1.0, 2, 3, note=1", "TypeError line() takes 3 positional arguments but 4 were given"},
      {u"'tea', 1.0, colour=1", "RuntimeError Unknown argument: colour."},
      {u"'tea', 2.0, **{'': 5}", "TypeError line() got an unexpected keyword argument ''"},
      {u"'tea', 2.0, quantity=1, **{'': 5}", "TypeError line() got an unexpected keyword argument ''"},
      {u"'tea', 1.5, 2.0", "str tea 3.0"},  // a whole Float for an Integer
      {u"'tea', 1.5, 2.5", "RuntimeError Types mismatch: expected Integer, got vesk.Float."},
      {u"'tea', 'dear'", "RuntimeError Types mismatch: expected Float, got vesk.String."},
      {u"'tea', 1.0, quantity=2**70", "OverflowError int too big to convert"},
      {u"None, 1.0", "RuntimeError Types mismatch: expected String, got None."},
      {u"type('S', (str,), {})('jam'), True", "RuntimeError Types mismatch: expected Float, got vesk.Boolean."},
      {u"'jam', -0.0, quantity=2", "str jam -0.0"},
      {u"'jam', float('nan')", "str jam nan"},
      {u"'\U0001d11e', 2**53 + 1, 1", "str \U0001d11e 9007199254740992.0"},
      {u"item='tea', price=1.5, quantity=2.0", "str tea 3.0"},
  };
  for (const case_row& row : cases) {
    const std::u16string arguments(row.arguments);
    const std::string light = outcome(u"t.line(" + arguments + u")", locals);
    // The lambda reads __doc__ on the method object before calling it, which sends the call down
    // the general path instead of the light one.
    const std::string general = outcome(u"(lambda m: (m.__doc__, m)[1])(t.line)(" + arguments + u")", locals);
    // The argument text is streamed into the failure message to show which row broke.
    EXPECT_EQ(light, row.expected) << text_of(String(arguments));
    EXPECT_EQ(general, row.expected) << text_of(String(arguments));
  }
}

TEST(BoundMethodTest, MethodObjectsKeepTheirInstanceAndMembersAttachedLaterShadowThem) {
  const Any till = till_class().create();
  // Calls whatever it is given with ("host", 2.0), leaving quantity to its default of 1, so
  // passing t.line gives "host 2.0".
  const I_Invokable_Generic call_it = make_native_function(
      [](const I_Invokable_Generic& function) { return function.invokeWith({String(u"host"), Float(2.0)}); },
      String(u"call_it"));
  const Any locals = variables({{u"t", till}, {u"call_it", call_it}});
  {
    // The method object keeps its instance's wrapper alive.
    gil_guard gil;
    py_ref instance = py_ref::steal(to_python(till));
    // Both references are stolen, so this block owns them and drops them at scope end.
    py_ref method = py_ref::steal(PyObject_GetAttrString(instance.get(), "line"));
    ASSERT_TRUE(method);
    // Drops the test's own reference to the instance wrapper, leaving the method object as the
    // only holder the call below depends on.
    instance = py_ref();
    // "sd" passes a str and a double; quantity defaults to 1, so the answer is "kept 1.0".
    py_ref result = py_ref::steal(PyObject_CallFunction(method.get(), "sd", "kept", 1.0));
    ASSERT_TRUE(result);
    EXPECT_STREQ(PyUnicode_AsUTF8(result.get()), "kept 1.0");
  }
  const Any& again = locals;
  // Only the last line of __doc__ is compared, where the assigned documentation text ends up.
  EXPECT_EQ(outcome(u"t.line.__name__ + ' ' + t.line.__doc__.splitlines()[-1]", again), "str line Prices a line.");
  EXPECT_EQ(outcome(u"call_it(t.line)", again), "str host 2.0");
  // Light and general method objects must be of one type, so Python code cannot tell the two paths
  // apart.
  EXPECT_EQ(outcome(u"callable(t.line) and type(t.line) is type((lambda m: (m.__doc__, m)[1])(t.line))", again),
            "bool True");
  // A method attached to the instance comes before the class's.
  insert_method(till, method_ident_untyped::literal("line"),
                make_native_function([](const String& item) { return String(u"own " + item.str()); }, String(u"line")));
  // After insert_method, the instance's own one-argument line answers in place of the class's
  // three-argument one.
  EXPECT_EQ(outcome(u"t.line('tea')", again), "str own tea");
}

// Method objects are kept for reuse once dropped: a reused one must be
// wholly the new method, of its own class and instance, whatever it was.
TEST(BoundMethodTest, ReusedMethodObjectsAreWhollyTheNewMethod) {
  // Second class, so that reused method objects can swap between classes; weigh turns grams into
  // thousandths, e.g. 250 gives 0.25.
  const Class_Generic scale = *Class_Generic::cast(
      class_builder_base("Scale")
          .add_entry(entry_methods, method_builder_base("weigh")
                                        .assign_func([](const Any& /*self*/, double grams) { return grams / 1000.0; })
                                        .signature("grams"))
          .add_entry(entry_module, "app.scale")
          .defclass_impl());
  // Two Till instances and one Scale, so a reused object may change class as well as instance.
  const Any locals = variables({{u"t", till_class().create()}, {u"s", scale.create()}, {u"u", till_class().create()}});
  // Each round makes 30 method objects and drops them all before taking w and l, so those two may
  // come from the dropped ones. All three rounds must give identical text.
  const std::string answer = text_of(evaluate(String(u"out = []\n"
                                                     u"for _ in range(3):\n"
                                                     u"    ms = [t.line, s.weigh, u.line] * 10\n"
                                                     u"    del ms\n"
                                                     u"    w, l = s.weigh, u.line\n"
                                                     u"    out.append(f'{type(w).__name__}:{w(250)}:{type(l).__name__}:{l(\"jam\", 2.0)}')\n"
                                                     u"return ' '.join(out)\n"),
                                              locals, None(), None()));
  const std::string once = "vesk~vesk`Function:0.25:vesk~vesk`Function:jam 2.0";
  EXPECT_EQ(answer, once + " " + once + " " + once);
}

// Dropping a method object lets go of its instance, which may run Python
// code (a finaliser of a member attached to the instance) that takes and
// drops more method objects than are kept: the one being dropped must
// still end in bounds, and what lies beyond them intact (here the methods
// of a class made afresh each round are looked up after it). Run in a
// child, as a write out of bounds may crash.
TEST(BoundMethodTest, MethodsDroppedWhileOneIsDroppedStayInBounds) {
  // Each call builds a brand-new Fresh class, so its method is looked up on a class never seen
  // before; weigh halves its argument: 3.0 gives 1.5.
  const Any fresh = make_function(String(u"fresh"), Signature(Type::untyped(), {}), [](std::span<const Any>) -> Any {
    const Class_Generic cls = *Class_Generic::cast(
        class_builder_base("Fresh")
            .add_entry(entry_methods, method_builder_base("weigh")
                                          .assign_func([](const Any& /*self*/, double grams) { return grams / 2; })
                                          .signature("grams"))
            .add_entry(entry_module, "app.fresh")
            .defclass_impl());
    return cls.create();
  });
  // The case runs in a forked child with a 60-second deadline, so a crash or hang shows up in the
  // outcome instead of taking down the test process.
  const testing::child_outcome result = testing::run_forked(
      [&] {
        const Any locals = variables({{u"Till", till_class()}, {u"fresh", fresh}});
        // While m lives it holds the instance; del m then lets go of the instance, whose extra
        // member's __del__ takes and drops 40 more method objects. out == out[:1] * 20 requires
        // all 20 rounds to agree.
        const Any answer = evaluate(String(u"class Filler:\n"
                                           u"    def __del__(self):\n"
                                           u"        t = Till()\n"
                                           u"        ms = [t.line for _ in range(40)]\n"
                                           u"        del ms\n"
                                           u"out = []\n"
                                           u"for i in range(20):\n"
                                           u"    till = Till(); m = till.line\n"
                                           u"    till.extra = Filler()\n"
                                           u"    del till\n"
                                           u"    del m\n"
                                           u"    out.append(f'{fresh().weigh(3.0)} {Till().line(\"tea\", 1.0)}')\n"
                                           u"return out[-1] if out == out[:1] * 20 else 'wrong'\n"),
                                    locals, None(), None());
        // The exit status is 0 only for the expected text, so a wrong answer and a crash both fail
        // the checks below.
        return text_of(answer) == "1.5 tea 1.0" ? 0 : 1;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace vesk::python
