/*
 * Tests the host proxy that wraps a single Python object: comparison, method and property lookup,
 * member insertion and removal, display, and how it holds the Python reference. The fixture runs
 * the `classes` source plus one assignment under the GIL and converts the result with from_python.
 * The member helper calls the proxy's meta-methods, such as __compare__ or __insertMethod__, by
 * passing the proxy as the first argument. Some tests end by checking that no Python exception is
 * pending, so a failure inside the proxy must come back as a host Error and must not leave
 * Python's error state set.
 */
#include <gtest/gtest.h>

#include "language/renderer.hpp"
#include "proxy/call_python_method.hpp"
#include "proxy/python_proxy.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::host_value_of;
using testing::message_of;
using testing::python_run;
using testing::repr_of;

// Ordered defines <, > and ==, AlwaysEqual defines only ==, and Plain defines none of them, so
// each class reaches a different branch of proxy comparison.
constexpr const char* classes = R"(
class Plain:
    def __init__(self, n=0):
        self.n = n
        self.note = 'kept'
    def twice(self, x):
        return 2 * x
    def __str__(self):
        return 'Plain(%d)' % self.n

class Ordered(Plain):
    def __lt__(self, other): return self.n < other.n
    def __gt__(self, other): return self.n > other.n
    def __eq__(self, other): return self.n == other.n

class AlwaysEqual(Plain):
    def __eq__(self, other): return True
)";

// A proxy over `expression`, evaluated where the classes above exist.
class ProxyTest : public ::testing::Test {
 protected:
  Any proxy(const char* expression) {
    // The GIL is held both to run the code and to convert the result, because from_python touches
    // Python objects.
    gil_guard gil;
    // The class source is run again on every call, so each proxy comes from its own run; for
    // example "Ordered(1)" makes the code end in "value = Ordered(1)\n".
    std::string code = std::string(classes) + "value = " + expression + "\n";
    py_ref value = python_run(code.c_str(), "value");
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros cannot be used in a function
    // that returns a value; the expression is printed so a failing setup names its source.
    EXPECT_TRUE(value) << expression;
    return from_python(value.get());
  }

  // Looks up a meta-method by name and invokes it with the proxy put first as the receiver, so
  // callers list only the other operands; if the lookup fails, the helper returns an Error value
  // instead of invoking anything.
  static Any member(const Any& proxy, const char* name, std::vector<Any> arguments = {}) {
    auto method = raw_method_of(proxy, method_ident_untyped::literal(name));
    if (!method) return Error(String(u"no member"));
    arguments.insert(arguments.begin(), proxy);
    return force(method->invokeWith(arguments));
  }
};

TEST_F(ProxyTest, ComparisonUsesPythonOrderAndIdentity) {
  const Any small = proxy("Ordered(1)");
  const Any large = proxy("Ordered(2)");
  // Ordered(1) < Ordered(2) in Python, so the result is -1 one way and 1 the other.
  EXPECT_EQ(compare_objects(small, large), -1);
  EXPECT_EQ(compare_objects(large, small), 1);
  // A separately built Ordered(1) is a different object, so this 0 comes from Python's __eq__ on
  // equal n.
  EXPECT_EQ(compare_objects(small, proxy("Ordered(1)")), 0);
  EXPECT_EQ(compare_objects(small, small), 0);

  // Two proxies over one Python object are equal without asking Python, whose
  // __eq__ here would fail.
  gil_guard gil;
  py_ref shared = python_run("class Touchy:\n    def __eq__(self, other): raise ValueError('asked')\n"
                             "    def __lt__(self, other): raise ValueError('asked')\n"
                             "    def __gt__(self, other): raise ValueError('asked')\n"
                             "value = Touchy()",
                             "value");
  // The two conversions of one object give the result "0" even though every comparison on Touchy
  // raises, which shows that identity is checked before Python is asked.
  EXPECT_EQ(display(member(from_python(shared.get()), "__compare__", {from_python(shared.get())})).toUTF8(), "0");

  // Against a host value: the difference of the identities, unreduced.
  const Any host = String(u"x");
  // For example, ids 100 and 40 would give 60 here, not 1.
  EXPECT_EQ(Integer::cast(member(small, "__compare__", {host}))->value(), object_id(small) - object_id(host));

  // Equality alone decides; without any order the helper's ">" raises.
  EXPECT_EQ(Integer::cast(member(proxy("AlwaysEqual()"), "__compare__", {proxy("AlwaysEqual()")}))->value(), 0);
  // This text is Python's own TypeError message, carried through as the Error's message.
  EXPECT_EQ(message_of(member(proxy("Plain()"), "__compare__", {proxy("Plain()")})),
            "'>' not supported between instances of 'Plain' and 'Plain'");
  // The TypeError was turned into a host Error, so nothing is left pending in Python.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(ProxyTest, MethodLookupFindsCallableAttributesOnly) {
  const Any plain = proxy("Plain(3)");
  auto twice = method_of(plain, method_ident_untyped::literal("twice"));
  ASSERT_TRUE(twice);
  // A lookup through method_of yields a value whose class is FunctionPython.
  EXPECT_EQ(raw_class_of(*twice).name(), u"FunctionPython");
  // Only 21 is passed, so the method is already bound to the Plain(3) instance and 2 * 21 gives
  // 42.
  EXPECT_EQ(Integer::cast(twice->invokeWith({Integer(21)}))->value(), 42);
  // The message names the target through its Python __str__, which prints Plain(3).
  EXPECT_EQ(message_of(call_python_method(plain, "nope")), "The method is missing: nope, target object: Plain(3).");

  EXPECT_TRUE(member(plain, "__method__", {String(u"note")}).is_none());     // not callable
  EXPECT_TRUE(member(plain, "__method__", {String(u"missing")}).is_none());  // absent
  // __ownMethod__ also answers None for an absent name.
  EXPECT_TRUE(member(plain, "__ownMethod__", {String(u"missing")}).is_none());
  // The GIL is taken here only so that the error state can be checked.
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(ProxyTest, PlainAttributesArePropertySnapshots) {
  const Any plain = proxy("Plain(3)");
  auto n = property_of(plain, property_ident_untyped::literal("n"));
  ASSERT_TRUE(n);
  EXPECT_EQ(Integer::cast(n->get(plain))->value(), 3);
  {
    gil_guard gil;
    // This writes the attribute straight onto the wrapped Python object and bypasses the host;
    // steal hands the new int to py_ref, which releases it after the call.
    PyObject_SetAttrString(proxy_pyobject(plain), "n", py_ref::steal(PyLong_FromLong(9)).get());
  }
  EXPECT_EQ(Integer::cast(n->get(plain))->value(), 3);  // taken at lookup time
  // propertyValue looks the attribute up again, so it sees the 9 that the earlier lookup missed.
  EXPECT_EQ(Integer::cast(plain.propertyValue(property_ident_untyped::literal("n")))->value(), 9);
  EXPECT_TRUE(member(plain, "__property__", {String(u"missing")}).is_none());
}

TEST_F(ProxyTest, PythonPropertyObjectsKeepTheirAccessors) {
  gil_guard gil;
  py_ref holder = python_run(R"(
class Holder: pass
def get_x(self): return self._x
def set_x(self, value): self._x = value
def typed_setter(self, value): return 0
value = Holder()
value._x = 1
value.x = property(get_x, set_x)
value.ro = property(get_x)
value.odd = property(get_x, typed_setter)
)",
                             "value");
  // A setter that declares a host class as its result is not taken.
  py_ref odd = py_ref::steal(PyObject_GetAttrString(holder.get(), "odd"));
  // The setter's function object is fetched so that its annotations can be edited in place.
  py_ref setter = py_ref::steal(PyObject_GetAttrString(odd.get(), "fset"));
  py_ref annotations = py_ref::steal(PyObject_GetAttrString(setter.get(), "__annotations__"));
  // This stores the host Integer class, converted to Python, as the setter's declared return type.
  PyDict_SetItemString(annotations.get(), "return", py_ref::steal(to_python(Integer::getClass())).get());

  const Any proxy = from_python(holder.get());
  auto x = property_of(proxy, property_ident_untyped::literal("x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(Integer::cast(x->get(proxy))->value(), 1);
  // The setter runs set_x, and the setter call itself returns None.
  EXPECT_TRUE(x->set(proxy, Integer(5)).is_none());
  EXPECT_EQ(Integer::cast(x->get(proxy))->value(), 5);

  // No setter, or one that declares a result: read-only.
  for (const char* name : {"ro", "odd"}) {
    auto property = property_of(proxy, property_ident_untyped::literal(name));
    ASSERT_TRUE(property) << name;
    // ro and odd share get_x and the _x attribute, so both read the 5 written above.
    EXPECT_EQ(Integer::cast(property->get(proxy))->value(), 5) << name;
    // An empty setter is how the proxy marks a property as read-only.
    EXPECT_TRUE(property->setter().is_none()) << name;
  }
}

TEST_F(ProxyTest, InsertedMembersBecomePythonAttributes) {
  const Any plain = proxy("Plain(4)");
  const I_Invokable_Generic add =
      make_native_function([](std::int64_t a, std::int64_t b) { return a + b; }, String(u"add"), {}, {}, true);
  // A method that takes the object is bound to the proxy first.
  const I_Invokable_Generic describe = make_native_function(
      [](const Any& self, std::int64_t x) { return String::fromUTF8(display(self).toUTF8() + ":" + std::to_string(x)); },
      String(u"describe"), {String(u"self"), String(u"x")}, {}, false);
  // Member names are passed as ByteArray, not as String.
  EXPECT_TRUE(member(plain, "__insertMethod__", {ByteArray(std::string("add")), add}).is_none());
  EXPECT_TRUE(member(plain, "__insertMethod__", {ByteArray(std::string("describe")), describe}).is_none());
  EXPECT_TRUE(member(plain, "__insertProperty__", {ByteArray(std::string("five")), Property::constant(Integer(5))})
                  .is_none());
  // Only constant properties are accepted; a property computed by a function is refused with this
  // message and nothing is inserted.
  EXPECT_EQ(message_of(member(plain, "__insertProperty__",
                              {ByteArray(std::string("computed")),
                               Property(make_native_function([](const Any&) { return 1; }, String(u"g")))})),
            "Unable to insert non-value property to a python object, use 'raw_insert_property' instead.");

  gil_guard gil;
  PyObject* object = proxy_pyobject(plain);
  // add takes no self, so a call from Python passes just 2 and 3 and gets 5.
  py_ref sum = py_ref::steal(PyObject_CallMethod(object, "add", "ii", 2, 3));
  EXPECT_EQ(repr_of(sum.get()), "5");
  py_ref described = py_ref::steal(PyObject_CallMethod(object, "describe", "i", 7));
  // describe receives the proxy as self, and display of that proxy uses __str__, so 7 gives
  // 'Plain(4):7'.
  EXPECT_EQ(repr_of(described.get()), "'Plain(4):7'");
  py_ref five = py_ref::steal(PyObject_GetAttrString(object, "five"));
  EXPECT_EQ(repr_of(five.get()), "5");
  // The refused property left no attribute behind.
  EXPECT_FALSE(PyObject_HasAttrString(object, "computed"));
}

TEST_F(ProxyTest, NothingIsRemovedAndNothingIsOwned) {
  const Any plain = proxy("Plain()");
  // Removal is declined and reports false, and the Python method stays reachable afterwards.
  EXPECT_FALSE(Boolean::cast(member(plain, "__removeMethod__", {ByteArray(std::string("twice"))}))->value());
  EXPECT_FALSE(Boolean::cast(member(plain, "__removeProperty__", {ByteArray(std::string("note"))}))->value());
  EXPECT_TRUE(method_of(plain, method_ident_untyped::literal("twice")));
  // The proxy owns no members of its own; everything it shows comes from the Python object.
  EXPECT_EQ(HashMap_Generic::cast(member(plain, "__ownMethods__"))->size(), 0U);
  EXPECT_EQ(HashMap_Generic::cast(member(plain, "__ownProperties__"))->size(), 0U);
}

TEST_F(ProxyTest, DisplayIsPythonStrAndRenderingIsRepr) {
  const Any plain = proxy("Plain(2)");
  EXPECT_EQ(display(plain), u"Plain(2)");
  EXPECT_EQ(String::cast(member(plain, "__display__"))->toUTF8(), "Plain(2)");
  // Rendering uses Python's default repr, which contains "Plain object at 0x".
  EXPECT_NE(testing::text_of(render_python_code(plain)).find("Plain object at 0x"), std::string::npos);
}

TEST_F(ProxyTest, DroppingTheLastHostReferenceReleasesOnePythonReference) {
  gil_guard gil;
  py_ref object = python_run("value = object()", "value");
  const Py_ssize_t before = Py_REFCNT(object.get());
  {
    Any proxy = from_python(object.get());
    // Converting to a proxy adds exactly one Python reference.
    EXPECT_EQ(Py_REFCNT(object.get()), before + 1);
    // The copy shares the proxy; once both are gone the count is back where it started, so the
    // reference is released once.
    Any copy = proxy;
  }
  EXPECT_EQ(Py_REFCNT(object.get()), before);
}

TEST_F(ProxyTest, AProxyWithoutObjectFailsClearly) {
  // allocateInstance gives a proxy with no Python object behind it.
  const Any empty = python_proxy_class().allocateInstance();
  EXPECT_EQ(proxy_pyobject(empty), nullptr);
  EXPECT_EQ(message_of(call_python_method(empty, "__str__")), "The object is null.");
  EXPECT_EQ(message_of(member(empty, "__insertProperty__", {ByteArray(std::string("p")), Property::constant({})})),
            "The object is null.");
  gil_guard gil;
  // Converting the empty proxy back to Python yields null and sets a RuntimeError.
  EXPECT_EQ(to_python(empty), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
  // The error is cleared so it does not leak into later tests.
  PyErr_Clear();
}

}  // namespace
}  // namespace vesk::python
