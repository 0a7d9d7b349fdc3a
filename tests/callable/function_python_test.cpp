/*
 * Tests turning Python callables into host FunctionPython values and compiling Python source into
 * callables. function_named runs a fixed Python source, converts the named object with
 * from_python, and checks that the result is invokable and of class FunctionPython. The tests then
 * read its signature, name, doc, defaults and identity, and call it through invokeWith and
 * invokeNamed. The compile tests give compile_python_function definitions, lambdas and bare
 * bodies, and check the results or the error messages. Several tests end by checking that no
 * Python exception is left set.
 */
#include <gtest/gtest.h>

#include "callable/compile_function.hpp"
#include "callable/function_python.hpp"
#include "entry/identifiers.hpp"
#include "proxy/python_proxy.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::host_value_of;
using testing::message_of;
using testing::python_run;
using testing::text_of;

// f has an annotated parameter, a default, *args, a keyword-only parameter with a default, and a
// return annotation. instance shows that a callable object which is not a function also converts.
constexpr const char* functions = R"(
def f(a: int, b=2, *args, key=5) -> str:
    "Joins its arguments."
    return '%s-%s-%s' % (a, b, args)
def nothing():
    return 'none given'
def broken(x):
    raise ValueError('broken: %s' % x)
class Callable:
    def __call__(self, x):
        return x + 1
instance = Callable()
)";

// Each call runs the source again, so the functions it returns are distinct Python objects. The
// lock is held only inside this helper.
I_Invokable_Generic function_named(const char* name) {
  gil_guard gil;
  py_ref value = python_run(functions, name);
  Any converted = from_python(value.get());
  auto invokable = I_Invokable_Generic::cast(converted);
  EXPECT_TRUE(invokable) << name;
  EXPECT_EQ(raw_class_of(converted).name(), u"FunctionPython");
  return *invokable;
}

TEST(FunctionPythonTest, SignatureComesFromInspectAndIsKept) {
  const I_Invokable_Generic f = function_named("f");
  auto signature = Signature::cast(force(f.propertyValue(ids::signature)));
  ASSERT_TRUE(signature);
  // The parameters that take a value by name, keyword-only ones last; *args
  // is left out. The defaults are those of the parameters.
  EXPECT_EQ(signature->toString().toUTF8(), "(a, b, key) -> String");
  // The count is three because *args is not counted among the parameters.
  EXPECT_EQ(f.parameterCount(), 3U);
  // The defaults belong to b (2) and key (5); a has none, so the list holds two values.
  ASSERT_EQ(signature->defaults().size(), 2U);
  EXPECT_EQ(display(signature->defaults()[0]), u"2");
  EXPECT_EQ(display(signature->defaults()[1]), u"5");
  // b has no annotation, so its type stays untyped even though its default is an int.
  EXPECT_TRUE(signature->parameters()[1].type().isUntyped());
  EXPECT_TRUE(Signature::cast(force(f.fieldValue(field_sign))));
  // A second read gives the very same Signature, so it is kept rather than rebuilt.
  EXPECT_TRUE(Signature::cast(force(f.propertyValue(ids::signature)))->same(*signature));
}

TEST(FunctionPythonTest, AnnotationsGiveClasses) {
  gil_guard gil;
  // c is annotated with the text 'str' and given an int default; neither of these gives it a type.
  py_ref annotated = python_run("def g(a: int, b: str = 'x', c: 'str' = 1) -> str:\n    pass\n", "g");
  auto g = I_Invokable_Generic::cast(from_python(annotated.get()));
  ASSERT_TRUE(g);
  const Signature signature = g->signature();
  ASSERT_EQ(signature.parameterCount(), 3U);
  EXPECT_EQ(signature.parameters()[0].type(), Type::of(Integer::getClass()));
  EXPECT_EQ(signature.parameters()[1].type(), Type::of(String::getClass()));
  // A text annotation is no class.
  EXPECT_TRUE(signature.parameters()[2].type().isUntyped());
  EXPECT_EQ(signature.resultType(), Type::of(String::getClass()));
  // The return annotation reaches resultType on the invokable itself as well as on its signature.
  EXPECT_EQ(function_named("f").resultType(), Type::of(String::getClass()));
}

TEST(FunctionPythonTest, NameDocAndIdentity) {
  const I_Invokable_Generic f = function_named("f");
  EXPECT_EQ(f.name(), u"f");
  EXPECT_EQ(f.doc(), u"Joins its arguments.");
  EXPECT_TRUE(f.isIndependent());
  EXPECT_EQ(function_named("nothing").doc(), u"");

  gil_guard gil;
  // len is a builtin, so conversion is not limited to functions made with def.
  py_ref len = python_run("value = len", "value");
  const Any first = from_python(len.get());
  const Any second = from_python(len.get());
  // Two conversions of one Python object give two host objects, so same is false.
  EXPECT_FALSE(first.same(second));
  EXPECT_TRUE(equal_objects(first, second));  // __isSame__: the same Python object
  EXPECT_FALSE(equal_objects(first, function_named("f")));
  EXPECT_FALSE(equal_objects(first, String(u"len")));
}

// Host calls by name fill defaults as Python would, *args and keyword-only
// parameters included.
TEST(FunctionPythonTest, NamedCallsHonourParameterKinds) {
  gil_guard gil;
  py_ref defined = python_run("def f(a, b=2, *args):\n    return f'{a} {b} {args}'\n"
                              "def g(a, *, k=5):\n    return f'{a} {k}'\n"
                              "def h(a, *rest, k, j=0):\n    return f'{a} {rest} {k} {j}'\n"
                              "class C:\n    def m(self, a, *, k=5):\n        return f'{a} {k}'\n"
                              "value = (f, g, h, C().m)\n",
                              "value");
  ASSERT_TRUE(defined);
  // function(i) converts the i-th tuple element. C().m is a bound method, so self is already
  // filled.
  const auto function = [&](Py_ssize_t i) {
    return *I_Invokable_Generic::cast(from_python(PyTuple_GET_ITEM(defined.get(), i)));
  };
  const auto named = [](std::initializer_list<std::pair<const char16_t*, std::int64_t>> entries) {
    std::vector<std::pair<String, Any>> pairs;
    for (const auto& [name, value] : entries) pairs.emplace_back(String(name), Integer(value));
    return pairs;
  };
  // b takes its default and *args gets nothing: "1 2 ()".
  EXPECT_EQ(text_of(function(0).invokeNamed(named({{u"a", 1}}))), "1 2 ()");
  EXPECT_EQ(text_of(function(1).invokeNamed(named({{u"a", 1}}))), "1 5");
  EXPECT_EQ(text_of(function(1).invokeNamed(named({{u"a", 1}, {u"k", 7}}))), "1 7");
  // With positional values, the second one goes to g's keyword-only k: "1 8".
  EXPECT_EQ(text_of(function(1).invokeWith({Integer(1), Integer(8)})), "1 8");
  EXPECT_EQ(text_of(function(2).invokeNamed(named({{u"a", 1}, {u"k", 3}}))), "1 () 3 0");
  // h's k has no default, so leaving it out gives Python's TypeError message as an Error.
  EXPECT_EQ(message_of(function(2).invokeNamed(named({{u"a", 1}}))),
            "h() missing 1 required keyword-only argument: 'k'");
  EXPECT_EQ(text_of(function(3).invokeNamed(named({{u"a", 1}}))), "1 5");
  EXPECT_EQ(text_of(function(3).invokeWith({Integer(1), Integer(6)})), "1 6");
}

TEST(FunctionPythonTest, InvokePassesExactlyItsArgumentsPositionally) {
  const I_Invokable_Generic f = function_named("f");
  // Past the positional parameters, values go to the keyword-only ones.
  EXPECT_EQ(text_of(f.invokeWith({Integer(1), Integer(3), Integer(4)})), "1-3-()");
  EXPECT_EQ(text_of(function_named("nothing").invokeWith(std::span<const Any>())), "none given");
  // instance is called through its __call__: x=1 gives 2.
  EXPECT_EQ(display(function_named("instance").invokeWith({Integer(1)})), u"2");
  // A raised ValueError comes back as an Error that carries its message.
  EXPECT_EQ(message_of(function_named("broken").invokeWith({Integer(7)})), "broken: 7");
  EXPECT_EQ(display(I_Invokable_Generic::cast(host_value_of("len"))->invokeWith({String(u"abc")})), u"3");
  gil_guard gil;
  // After calls that raised, no Python exception is left pending.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(FunctionPythonTest, DefaultsCanBeReadAndReplaced) {
  const I_Invokable_Generic f = function_named("f");
  // This property holds the positional defaults only: b's 2 but not key's 5.
  EXPECT_EQ(display(force(f.propertyValue(property_defaults))), u"[2]");
  EXPECT_EQ(display(force(function_named("nothing").propertyValue(property_defaults))), u"[]");

  auto defaults = property_of(f, property_defaults);
  ASSERT_TRUE(defaults);
  // Two values cover the last two positional parameters, a and b, so a call with no arguments uses
  // 8 and 9 and returns "8-9-()".
  defaults->set(f, List_Generic(Type::untyped(), {Integer(8), Integer(9)}));
  EXPECT_EQ(display(force(f.propertyValue(property_defaults))), u"[8, 9]");
  EXPECT_EQ(text_of(f.invokeWith(std::span<const Any>())), "8-9-()");
  // An empty list clears them, and the Python object's __defaults__ then reads as an empty tuple.
  defaults->set(f, List_Generic());
  gil_guard gil;
  py_ref python_defaults = py_ref::steal(PyObject_GetAttrString(proxy_pyobject(f), "__defaults__"));
  EXPECT_EQ(testing::repr_of(python_defaults.get()), "()");
}

TEST(FunctionPythonTest, SignatureFailuresAreErrors) {
  const Any iter = host_value_of("iter");
  // No signature can be found for iter, so the failure comes back as an Error with this message
  // and leaves no exception set.
  EXPECT_EQ(message_of(force(iter.propertyValue(ids::signature))), "no signature found for builtin <built-in function iter>");
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
  // Py_None is not a function, so the result is an Error rather than a FunctionPython.
  EXPECT_EQ(message_of(function_python_from(Py_None)), "The source object isn't a function.");
}

TEST(CompileFunctionTest, DefinitionsLambdasAndBodies) {
  struct compiled {
    const char* source;
    std::vector<Any> arguments;
    std::string result;
  };
  // The cases are an indented definition, odd spacing, a lambda, and bare bodies. The bodies see
  // their arguments as args, so len(args) over three values is 3.
  const compiled cases[] = {
      {"  def twice(x):\n    return 2 * x\n", {Integer(4)}, "8"},
      {"def  spaced (a, b) :\n  return a - b", {Integer(5), Integer(2)}, "3"},
      {"lambda a, b: a * b", {Integer(6), Integer(7)}, "42"},
      {"return len(args)", {Integer(1), Integer(2), Integer(3)}, "3"},
      {"x = args[0]\nreturn x + 1", {Integer(1)}, "2"},
  };
  for (const compiled& c : cases) {
    const Any function = compile_python_function(String::fromUTF8(c.source));
    auto invokable = I_Invokable_Generic::cast(function);
    ASSERT_TRUE(invokable) << c.source << ": " << message_of(function);
    EXPECT_EQ(display(invokable->invokeWith(c.arguments)).toUTF8(), c.result) << c.source;
  }
}

TEST(CompileFunctionTest, FailuresAreErrors) {
  // The source defines f and then rebinds it to 1, so no function named f is found.
  EXPECT_EQ(message_of(compile_python_function(String(u"def f(x):\n    return x\nf = 1"))),
            "Unable to find the function: f.");
  // A syntax error's message is Python's own, checked only for the text it contains.
  EXPECT_NE(message_of(compile_python_function(String(u"lambda: ("))).find("'(' was never closed"), std::string::npos);
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
