/*
 * Tests render_python_code, which turns a host value into Python source text, or into an Error
 * whose message names the kind of value it cannot render. A table of cases pairs each value with
 * its expected text or message, and one loop checks them all. Other tests cover a list that
 * contains itself, reading rendered text back with eval, repr and str called from Python, proxied
 * Python objects with working or failing __repr__, the language class's toCode method, and the
 * host program printing a result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_program/test_support.hpp"
#include "language/language_python.hpp"
#include "language/renderer.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// The static is built on the first call and reused after that, so the class is defined once per
// process. Its entry module gives it the qualified name bazaar.Order that the class and instance
// cases expect.
Class_Generic order_class() {
  static const Class_Generic cls =
      *Class_Generic::cast(class_builder_base("Order").add_entry(entry_module, "bazaar").defclass_impl());
  return cls;
}

Class_Generic loose_class() {
  // Built with no entry module, so the renderer answers "Non-reachable class." for it.
  static const Class_Generic cls = *Class_Generic::cast(class_builder_base("LooseForRenderer").defclass_impl());
  return cls;
}

List_Generic list_of(std::vector<Any> items) { return List_Generic(Type::untyped(), std::move(items)); }

// The set is filled through impl(), so the order of the initializer list does not decide the
// rendered order.
HashSet_Generic set_of(std::initializer_list<Any> items) {
  HashSet_Generic set;
  for (const Any& item : items) set.impl().insert(item);
  return set;
}

struct render_case {
  const char* name;
  Any value;
  std::string expected;  // the text, or the Error's message
};

// Builds the values fresh on each call. The map holds a string key and an integer key so that both
// quoting styles appear.
std::vector<render_case> cases() {
  HashMap_Generic map;
  map.put(String(u"a"), Integer(1));
  map.put(Integer(2), list_of({Boolean(false)}));
  const I_Invokable_Generic total =
      method_builder_base("total").assign_func([](std::int64_t a) { return a; }).signature("a").function();
  return {
      {"none", Any(), "None"},
      {"booleans", list_of({Boolean(true), Boolean(false)}), "[True, False]"},
      {"numbers", list_of({Integer(-7), Float(3.0), Float(2.5)}), "[-7, 3.0, 2.5]"},
      {"list", list_of({Integer(1), String(u"it's"), Any()}), "[1, \"it's\", None]"},
      {"empty list", list_of({}), "[]"},
      {"map", map, "{'a': 1, 2: [False]}"},
      {"empty map", HashMap_Generic(), "{}"},
      {"set", set_of({Integer(1), Integer(2)}), "{1, 2}"},
      {"empty set", HashSet_Generic(), "set()"},
      {"tuple", Tuple_Generic({Integer(1), String(u"b")}), "(1, 'b')"},
      {"one-element tuple", Tuple_Generic({Integer(1)}), "(1,)"},
      {"empty tuple", Tuple_Generic(), "()"},
      {"bytes", ByteArray(std::string("a'\\\n\x01", 5)), "b'a\\'\\\\\\n\\x01'"},
      {"empty bytes", ByteArray(), "b''"},
      {"quotes", String(u"say \"it's\""), "'say \"it\\'s\"'"},
      {"backslash and line feed", String(u"a\\b\nc\td"), "'a\\\\b\\nc\\td'"},
      {"function", total, "Function: 'total'."},
      {"instance", order_class().create(), "{bazaar.Order}"},
      {"class", order_class(), "bazaar.Order"},
      {"lazy", Lazy_Generic::make([] { return Any(Integer(4)); }), "4"},
      {"unreachable class", loose_class(), "Non-reachable class."},
      {"boxed", Any(new object_value_boxed<int>(3)), "Boxed object."},
      {"external", External([] { return Any(); }), "External object"},
      {"inside a container", list_of({Integer(1), Any(new object_value_boxed<int>(3))}), "Boxed object."},
  };
}

TEST(RendererTest, ValuesAsPythonSource) {
  for (const render_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Any rendered = render_python_code(c.value);
    // A case whose value cannot be rendered expects the Error's message. Every other case expects
    // the rendered text.
    if (Error::cast(rendered)) {
      EXPECT_EQ(message_of(rendered), c.expected);
    } else {
      EXPECT_EQ(text_of(rendered), c.expected);
    }
  }
}

TEST(RendererTest, ContainerHoldingItselfIsCut) {
  const List_Generic list = list_of({Integer(1)});
  list.append(list);
  // The inner reference to the list is rendered as [...], as Python's repr does for a list that
  // holds itself.
  EXPECT_EQ(text_of(render_python_code(list)), "[1, [...]]");
  list.impl().clear();  // breaks the cycle so the list can go
}

TEST(RendererTest, RenderedListReadsBackEqual) {
  const List_Generic list =
      list_of({Integer(1), String(u"it's \"q\"\n\\"), Float(0.1), Any(), Tuple_Generic({String(u"t")}),
               list_of({ByteArray(std::string("\0x", 2))})});
  const Any code = render_python_code(list);
  ASSERT_TRUE(String::cast(code)) << message_of(code);
  // Nested host lists in items are turned into Python lists with list(x), because eval(code)
  // builds plain Python lists. True means each element survived rendering: quotes, line feeds,
  // backslashes, a float, None, a tuple and bytes holding a NUL.
  EXPECT_EQ(text_of(evaluate(String(u"return str(eval(code) == [list(x) if type(x) is type(items) else x for x in items])"),
                             variables({{u"code", code}, {u"items", list}}), None(), None())),
            "True");
}

TEST(RendererTest, PythonReprOfWrappedValues) {
  const Any locals = variables({{u"items", list_of({Integer(1), String(u"x")})},
                                {u"boxed", Any(new object_value_boxed<int>(3))},
                                {u"order", order_class().create()}});
  EXPECT_EQ(text_of(evaluate(String(u"return repr(items) + ' ' + repr(order)"), locals, None(), None())),
            "[1, 'x'] {bazaar.Order}");
  // repr fails on a boxed object and comes back as an Error with this message.
  EXPECT_EQ(message_of(evaluate(String(u"return repr(boxed)"), locals, None(), None())), "Boxed object.");
  // str() does not fail where repr() does.
  EXPECT_EQ(text_of(evaluate(String(u"return str(boxed)"), locals, None(), None())), "Boxed<Boxed<i>>");
}

TEST(RendererTest, ProxiedPythonObjectsUseTheirRepr) {
  const Any object = evaluate(String(u"class P:\n    def __repr__(self):\n        return 'P!'\nreturn P()"), None(),
                              None(), None());
  EXPECT_EQ(text_of(render_python_code(object)), "P!");
  const Any failing = evaluate(
      String(u"class Q:\n    def __repr__(self):\n        raise ValueError('no')\nreturn Q()"), None(), None(), None());
  // When __repr__ raises, the renderer falls back to this text.
  EXPECT_EQ(text_of(render_python_code(failing)), "{PythonProxy}");
  // PyErr_Occurred needs the interpreter lock. The check confirms that the failed __repr__ left no
  // Python exception pending.
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(RendererTest, LanguageToCodeIsTheRenderer) {
  const auto to_code = language_python_class().definedMethod(method_ident_untyped::literal("toCode"));
  ASSERT_TRUE(to_code);
  // A one-element tuple must keep its trailing comma, so the output reads (1,).
  EXPECT_EQ(text_of(to_code->invokeWith({Tuple_Generic({Integer(1)})})), "(1,)");
}

TEST(RendererTest, TheHostProgramPrintsResultsAsPython) {
  const auto result =
      vesk_host_test::run_process({VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "-e",
                                   "(lambda l: (l.append(1), l.append(\"it's\"), l)[2])(vesk.List())"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "[1, \"it's\"]\n");
}

}  // namespace
}  // namespace vesk::python
