/*
 * Tests how Python types are converted into host classes. Builtin types map onto the host's own
 * classes, and any other type gets one cached class that converts back to the same type. A
 * converted user class exposes its methods, properties, docs, parents and nested classes, and
 * members that cannot be read are left out. Exception types become subclasses of Error, and
 * fromNativeClass maps classes to host interfaces. Two threads converting at once end up with one
 * class per type. The helpers run Python statement blocks through evaluate, where `return` gives
 * the host value, and read class constants through the properties defined on the class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/python_objects.hpp"
#include "proxy/python_proxy.hpp"
#include "proxy/python_type_class.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::python_run;
using testing::text_of;
using testing::variables;

// The host value of a statement block run as an evaluation.
Any run(const char16_t* code, const HashMap_Generic& locals = testing::variables({})) {
  // The locals, and the two None arguments, are passed as they stand; the result of evaluate goes
  // through force before it is returned.
  return force(evaluate(String(code), locals, None(), None()));
}

// If the result is not a class, the failure is recorded and Error's class is returned, so the
// caller can keep comparing instead of stopping.
Class_Generic class_result(const char16_t* code) {
  const Any result = run(code);
  auto cls = Class_Generic::cast(result);
  EXPECT_TRUE(cls) << display(result).toUTF8();
  return cls.value_or(Error::getClass());
}

// Reads a class-level property with the class itself as the receiver; a missing name comes back as
// an Error value.
Any constant_of(const Class_Generic& cls, const char* name) {
  auto property = cls.definedProperty(property_ident_untyped::literal(name));
  if (!property) return Error(String(u"<no property>"));
  return force(property->get(cls));
}

// Methods come first and then properties, each in the iteration order of the class maps, so the
// expected vectors also fix that order.
std::vector<std::string> names_of(const Class_Generic& cls) {
  std::vector<std::string> names;
  for (const auto& [ident, entry] : cls.methods()) names.push_back("m:" + ident.name().toUTF8());
  for (const auto& [ident, entry] : cls.properties()) names.push_back("p:" + ident.name().toUTF8());
  return names;
}

TEST(PythonTypeClassTest, BuiltinTypesAreTheHostsOwnClasses) {
  struct row {
    const char16_t* code;
    Class_Generic expected;
  };
  const row rows[] = {
      {u"return int", Integer::getClass()},
      {u"return str", String::getClass()},
      {u"return float", Float::getClass()},
      {u"return bool", Boolean::getClass()},
      {u"return bytes", ByteArray::getClass()},
      {u"return bytearray", ByteArray::getClass()},
      {u"return memoryview", ByteArray::getClass()},
      {u"return type", Class_Generic::getClass()},
      {u"import datetime\nreturn datetime.date", Date::getClass()},
      {u"import datetime\nreturn datetime.datetime", DateTime::getClass()},
      {u"import datetime\nreturn datetime.time", Time::getClass()},
      {u"import decimal\nreturn decimal.Decimal", Decimal::getClass()},
  };
  // bytes, bytearray and memoryview all map to ByteArray, and type maps to the class of classes.
  for (const row& r : rows) EXPECT_EQ(class_result(r.code), r.expected) << String(r.code).toUTF8();

  // Other builtin types get classes of their own, which stand for the host
  // interfaces in signatures.
  const Class_Generic list = class_result(u"return list");
  const Class_Generic dict = class_result(u"return dict");
  EXPECT_EQ(list.name(), u"list");
  EXPECT_EQ(dict.name(), u"dict");
  EXPECT_TRUE(is_python_type_class(list));
  // In signatures the list class stands for I_Sequence and the dict class stands for I_Map.
  EXPECT_TRUE(fromNativeClass(list).same(I_Sequence_Generic::getClass()));
  EXPECT_TRUE(fromNativeClass(dict).same(I_Map_Generic::getClass()));

  // A host list holds the classes; a Python-type class goes back to Python
  // as its type.
  const Any stored = run(u"l = vesk.List()\nl.append(int)\nl.append(list)\nreturn (l, l[1] is list)");
  auto pair = I_Sequence_Generic::cast(stored);
  ASSERT_TRUE(pair) << display(stored).toUTF8();
  auto host_list = List_Generic::cast(force(pair->at(0)));
  ASSERT_TRUE(host_list);
  const std::vector<Any> items = host_list->impl().copy_items();
  ASSERT_EQ(items.size(), 2U);
  // int was stored as the host Integer class itself.
  EXPECT_TRUE(items[0].same(Integer::getClass()));
  EXPECT_TRUE(items[1].same(list));
  EXPECT_EQ(display(force(pair->at(1))), u"true");
}

TEST(PythonTypeClassTest, OneClassPerTypeAndTheTypeComesBack) {
  gil_guard gil;
  py_ref thing = python_run("class Thing:\n    def __init__(self, n=1):\n        self.n = n\n", "Thing");
  const Any first = from_python(thing.get());
  // A second conversion returns the cached class, not a new one.
  EXPECT_TRUE(first.same(from_python(thing.get())));
  EXPECT_TRUE(first.same(class_from_python_type(thing.get())));
  // to_python returns a new reference, which steal takes over; its pointer is the original type.
  py_ref back = py_ref::steal(to_python(first));
  EXPECT_EQ(back.get(), thing.get());

  // Invoking the class calls the type; the instance is a proxy.
  auto cls = Class_Generic::cast(first);
  ASSERT_TRUE(cls);
  // create calls Thing(7), so n is 7 on the new instance.
  const Any instance = cls->create({Integer(7)});
  ASSERT_TRUE(is_python_proxy(instance)) << display(instance).toUTF8();
  EXPECT_EQ(Py_TYPE(proxy_pyobject(instance)), reinterpret_cast<PyTypeObject*>(thing.get()));
  EXPECT_EQ(display(force(instance.propertyValue(property_ident_untyped::literal("n")))), u"7");
  // An extra argument makes Python raise a TypeError, and its text mentions the positional
  // argument.
  EXPECT_NE(message_of(cls->create({Integer(1), Integer(2)})).find("positional argument"), std::string::npos);

  py_ref instance_object = python_run("value = 3", "value");
  // An instance is rejected with an Error, and no Python exception is left pending.
  EXPECT_EQ(message_of(class_from_python_type(instance_object.get())), "Not a type.");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(PythonTypeClassTest, EvaluationsHandClassesBothWays) {
  const Class_Generic cls =
      class_result(u"class Point:\n    def __init__(self, x):\n        self.x = x\nreturn Point");
  EXPECT_EQ(cls.name(), u"Point");
  // Inside Python the class is the type itself: isinstance holds and T(4).x + 1 gives 5.
  const Any same = run(u"return T(4).x + 1 if isinstance(T, type) else 'not a type'", variables({{u"T", cls}}));
  EXPECT_EQ(display(same), u"5");
  const Any back = run(u"return T", variables({{u"T", cls}}));
  EXPECT_TRUE(back.same(cls));
  // A converted class can be invoked like its constructor, so invokeWith(9) builds Point(9).
  auto invokable = I_Invokable_Generic::cast(cls);
  ASSERT_TRUE(invokable);
  const Any point = invokable->invokeWith({Integer(9)});
  EXPECT_EQ(display(force(point.propertyValue(property_ident_untyped::literal("x")))), u"9");
}

// Square covers the member kinds under test: an overridden method, an inherited method, a slot, a
// name starting with an underscore, a property, a static method, a class method and a nested
// class.
constexpr const char16_t* shapes = uR"(
class Shape:
    "Any shape."
    sides = 0
    def area(self):
        return 0
    def describe(self):
        return 'shape'

class Square(Shape):
    "A square."
    sides = 4
    _private = 1
    __slots__ = ('edge',)
    unit = 'cm'
    def __init__(self, edge):
        self.edge = edge
    def area(self) -> float:
        "The area."
        return self.edge * self.edge
    @property
    def perimeter(self) -> int:
        "Around it."
        return 4 * self.edge
    @staticmethod
    def scale(x):
        return 2 * x
    @classmethod
    def unit_square(cls):
        return cls(1)
    class Corner:
        "A corner."
return Square
)";

TEST(PythonTypeClassTest, MembersDocsAndBasesOfAUserClass) {
  const Class_Generic square = class_result(shapes);
  EXPECT_EQ(square.name(), u"Square");
  EXPECT_EQ(square.doc(), u"A square.");
  // The expected list leaves out _private, __init__ and __slots__. Square's own methods come
  // before the inherited describe. The class attributes, the property, the nested class and the
  // edge slot all become properties.
  EXPECT_EQ(names_of(square),
            (std::vector<std::string>{"m:area", "m:scale", "m:unit_square", "m:describe", "p:sides", "p:unit",
                                      "p:perimeter", "p:Corner", "p:edge"}));
  EXPECT_EQ(display(constant_of(square, "sides")), u"4");
  EXPECT_EQ(text_of(constant_of(square, "unit")), "cm");

  // Parents: the base, whose members are copied in with it as their owner;
  // the base's own parent is the class of object.
  const std::vector<Class_Generic> parents = square.parents();
  ASSERT_EQ(parents.size(), 1U);
  const Class_Generic& shape = parents[0];
  EXPECT_EQ(shape.name(), u"Shape");
  EXPECT_EQ(shape.doc(), u"Any shape.");
  // Owners are compared by the address of the impl: describe is owned by Shape, while the
  // overriding area belongs to Square.
  EXPECT_EQ(square.methods().at(method_ident_untyped::literal("describe")).owner, &shape.impl());
  EXPECT_EQ(square.methods().at(method_ident_untyped::literal("area")).owner, &square.impl());
  ASSERT_EQ(shape.parents().size(), 1U);
  // object is the root and has no parents.
  EXPECT_EQ(shape.parents()[0].name(), u"object");
  EXPECT_TRUE(shape.parents()[0].parents().empty());

  // Methods and properties work on instances; the property keeps its type
  // and documentation.
  const Any instance = square.create({Integer(3)});
  auto area = square.definedMethod(method_ident_untyped::literal("area"));
  ASSERT_TRUE(area);
  EXPECT_EQ(display(area->invokeWith({instance})), u"9");
  // The annotation float becomes the Float result type.
  EXPECT_EQ(area->resultType(), Type::of(Float::getClass()));
  // A static method is invoked without an instance: 2 * 5 gives 10.
  EXPECT_EQ(display(square.definedMethod(method_ident_untyped::literal("scale"))->invokeWith({Integer(5)})), u"10");
  // A class method needs no arguments because cls is bound to Square, so this builds Square(1).
  const Any unit = square.definedMethod(method_ident_untyped::literal("unit_square"))->invokeWith({});
  EXPECT_EQ(display(force(unit.propertyValue(property_ident_untyped::literal("edge")))), u"1");
  auto perimeter = square.definedProperty(property_ident_untyped::literal("perimeter"));
  ASSERT_TRUE(perimeter);
  // The property's doc and type come from its getter's docstring and annotation.
  EXPECT_EQ(perimeter->doc(), u"Around it.");
  EXPECT_EQ(perimeter->type(), Type::of(Integer::getClass()));
  EXPECT_EQ(display(perimeter->get(instance)), u"12");
  auto edge = square.definedProperty(property_ident_untyped::literal("edge"));
  ASSERT_TRUE(edge);
  // The edge slot can be written, and the set returns None.
  EXPECT_TRUE(edge->set(instance, Integer(5)).is_none());
  EXPECT_EQ(display(edge->get(instance)), u"5");

  // A nested class is a class property holding its class.
  const Any corner = constant_of(square, "Corner");
  auto corner_class = Class_Generic::cast(corner);
  ASSERT_TRUE(corner_class);
  EXPECT_EQ(corner_class->doc(), u"A corner.");
  // Reading through the property and through Python's T.Corner gives the same class object.
  EXPECT_TRUE(corner.same(run(u"return T.Corner", variables({{u"T", square}}))));
}

TEST(PythonTypeClassTest, SelfAndMutuallyReferringClassesEnd) {
  const Class_Generic a = class_result(u"class A:\n    pass\nA.me = A\nreturn A");
  // Converting a class that refers to itself ends, and the property holds that same class.
  EXPECT_TRUE(constant_of(a, "me").same(a));

  const Any pair = run(u"class B:\n    pass\nclass C:\n    pass\nB.other = C\nC.other = B\nreturn (B, C)");
  auto items = I_Sequence_Generic::cast(pair);
  ASSERT_TRUE(items) << display(pair).toUTF8();
  auto b = Class_Generic::cast(force(items->at(0)));
  auto c = Class_Generic::cast(force(items->at(1)));
  ASSERT_TRUE(b && c);
  // Mutual references also end, and each class's property resolves to the other class.
  EXPECT_TRUE(constant_of(*b, "other").same(*c));
  EXPECT_TRUE(constant_of(*c, "other").same(*b));
}

TEST(PythonTypeClassTest, MembersThatCannotBeReadAreLeftOut) {
  const Class_Generic odd = class_result(uR"(
class classproperty(property):
    def __get__(self, obj, owner):
        return self.fget(owner)
class Raises:
    def __get__(self, obj, owner):
        raise RuntimeError('no')
class Odd:
    @classproperty
    def boom(cls):
        raise ValueError('boom')
    bad = Raises()
    huge = 2 ** 100
    fine = 1
    items = [1, 2]
    @property
    def on_instances(self):
        raise ValueError('only when read')
    def method(self):
        return 'm'
return Odd
)");
  // boom and bad raise when read on the class, so they are left out, as is huge. on_instances
  // stays because reading a property on the class returns the property object and does not call
  // it.
  EXPECT_EQ(names_of(odd), (std::vector<std::string>{"m:method", "p:fine", "p:items", "p:on_instances"}));
  // An attribute that converts to a proxy is read from the type when asked.
  const Any items = constant_of(odd, "items");
  EXPECT_TRUE(is_python_proxy(items));
  EXPECT_EQ(display(items), u"[1, 2]");
  // A property raising on the class only fails when read.
  auto property = odd.definedProperty(property_ident_untyped::literal("on_instances"));
  ASSERT_TRUE(property);
  // The Python exception's text becomes the Error's message.
  EXPECT_EQ(message_of(property->get(odd.create())), "only when read");
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());

  // Building a class leaves an exception the caller has pending alone.
  py_ref fresh = python_run("class Raises:\n    def __get__(self, obj, owner):\n        raise RuntimeError\n"
                            "class Fresh:\n    bad = Raises()\n    good = 2\n",
                            "Fresh");
  // A KeyError is set as pending before conversion; reading Fresh.bad raises inside the build, and
  // the build must restore the caller's KeyError.
  PyErr_SetString(PyExc_KeyError, "kept");
  auto fresh_class = Class_Generic::cast(from_python(fresh.get()));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
  ASSERT_TRUE(fresh_class);
  // Only good survives, because bad raised when read.
  EXPECT_EQ(names_of(*fresh_class), (std::vector<std::string>{"p:good"}));
}

TEST(PythonTypeClassTest, ExceptionClassesAreErrorClasses) {
  const Any raised = run(uR"(
class ShopError(ValueError):
    "A failure of the shop."
e = ShopError('out of stock')
e.add_note('first')
e.add_note('second')
raise e
)");
  // Raising in the evaluation produces an Error value whose class comes from ShopError.
  auto error = Error::cast(raised);
  ASSERT_TRUE(error) << display(raised).toUTF8();
  EXPECT_EQ(error->message(), u"out of stock");
  EXPECT_TRUE(error->flag());
  const Class_Generic cls = raw_class_of(*error);
  EXPECT_EQ(cls.name(), u"ShopError");
  EXPECT_EQ(cls.doc(), u"A failure of the shop.");
  // Error's class is an ancestor of the converted exception class.
  EXPECT_TRUE(Error::getClass().isAncestor(cls));
  EXPECT_TRUE(is_python_type_class(cls));
  ASSERT_TRUE(cls.definedProperty(property_ident_untyped::literal("message")));

  // The message property reads as the Error's message; the notes stay
  // apart, in their own property.
  const auto message_property_of = [](const Any& value) {
    return text_of(force(value.propertyValue(property_ident_untyped::literal("message"))));
  };
  EXPECT_EQ(message_property_of(*error), "out of stock");
  // The notes added with add_note come back in __notes__, separate from the message.
  EXPECT_EQ(display(force(error->propertyValue(property_ident_untyped::literal("__notes__")))),
            u"['first', 'second']");
  // A builtin ValueError converts the same way.
  const Any plain = run(u"raise ValueError('bad')");
  EXPECT_EQ(message_of(plain), "bad");
  EXPECT_EQ(message_property_of(plain), "bad");
  {
    gil_guard gil;
    const Class_Generic value_error = error_class_from_python(PyExc_ValueError);
    EXPECT_EQ(value_error.name(), u"ValueError");
    EXPECT_TRUE(raw_class_of(plain).same(value_error));
    // ShopError subclasses ValueError, so ValueError's class is an ancestor of ShopError's class.
    EXPECT_TRUE(value_error.isAncestor(cls));
    // For error classes, fromNativeClass returns the class itself.
    EXPECT_TRUE(fromNativeClass(value_error).same(value_error));
  }

  // Raised into Python again, the error is of its Python type.
  auto answering = [](const Any& value) {
    // Builds a host function that returns the captured value; when Python calls fail(), the Error
    // is raised as a Python exception of type T.
    return make_function(String(u"answer"), Signature(Type::untyped(), {}),
                         [value](std::span<const Any>) { return value; });
  };
  const Any caught = run(u"try:\n    fail()\nexcept T as e:\n    return type(e) is T\nreturn False",
                         variables({{u"fail", answering(*error)}, {u"T", cls}}));
  EXPECT_EQ(display(caught), u"true");
}

TEST(PythonTypeClassTest, FromNativeClassTable) {
  struct row {
    const char16_t* code;
    Any expected;
  };
  // An empty Any marks classes with no host counterpart: int and Decimal here, unlike str, bool
  // and float. Subclasses of bytes, str and dict map to their base's class, and a class with
  // __call__ maps to I_Invokable.
  const row rows[] = {
      {u"return type(None)", None::getClass()},
      {u"class Meta(type):\n    pass\nreturn Meta", Class_Generic::getClass()},
      {u"class B(bytes):\n    pass\nreturn B", ByteArray::getClass()},
      {u"class S(str):\n    pass\nreturn S", String::getClass()},
      {u"return tuple", I_Tuple_Generic::getClass()},
      {u"class D(dict):\n    pass\nreturn D", I_Map_Generic::getClass()},
      {u"return list", I_Sequence_Generic::getClass()},
      {u"class F:\n    def __call__(self):\n        pass\nreturn F", I_Invokable_Generic::getClass()},
      {u"import inspect\nreturn inspect.Parameter.empty", Any()},
      {u"class P:\n    pass\nreturn P", Any()},
      {u"return str", String::getClass()},
      {u"return bool", Boolean::getClass()},
      {u"return float", Float::getClass()},
      {u"return int", Any()},
      {u"import decimal\nreturn decimal.Decimal", Any()},
      {u"import datetime\nreturn datetime.datetime", DateTime::getClass()},
  };
  for (const row& r : rows) {
    const Class_Generic cls = class_result(r.code);
    EXPECT_TRUE(fromNativeClass(cls).same(r.expected)) << String(r.code).toUTF8();
  }
  // Error's own class maps to None.
  EXPECT_TRUE(fromNativeClass(Error::getClass()).is_none());
}

// Two threads converting the same fresh types at once agree on each class.
TEST(PythonTypeClassTest, ThreadsConvertingOneTypeAgree) {
  // Each round builds a fresh Slow type, so no conversion is cached before the threads start.
  constexpr int rounds = 40;
  std::vector<py_ref> types;
  {
    gil_guard gil;
    for (int i = 0; i < rounds; ++i) {
      // Members whose reading lets the other thread in, so the threads
      // interleave while they build.
      py_ref type = python_run(
          "import time\n"
          "class Pause:\n"
          "    def __get__(self, obj, owner):\n"
          "        time.sleep(0.0005)\n"
          "        return 1\n"
          "class Slow:\n"
          "    a = Pause()\n"
          "    def f(self): pass\n"
          "    class Inner:\n"
          "        b = Pause()\n",
          "Slow");
      ASSERT_TRUE(type);
      types.push_back(std::move(type));
    }
  }
  std::vector<Any> first(rounds);
  std::vector<Any> second(rounds);
  std::atomic<int> ready{0};
  // Each thread spins until both have arrived, so their conversions start together.
  auto convert_all = [&](std::vector<Any>& out) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    // Both threads convert the types in the same order and race on each one.
    for (int i = 0; i < rounds; ++i) out[i] = from_python(types[i].get());
  };
  std::thread one(convert_all, std::ref(first));
  std::thread two(convert_all, std::ref(second));
  one.join();
  two.join();
  gil_guard gil;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(Class_Generic::cast(first[i])) << i;
    EXPECT_TRUE(first[i].same(second[i])) << i;
    // A later conversion on this thread still returns the class that the race produced.
    EXPECT_TRUE(first[i].same(from_python(types[i].get()))) << i;
    const Any inner = constant_of(*Class_Generic::cast(first[i]), "Inner");
    py_ref inner_type = py_ref::steal(PyObject_GetAttrString(types[i].get(), "Inner"));
    // The nested class read through the property is the same class that converting Inner directly
    // gives.
    EXPECT_TRUE(inner.same(from_python(inner_type.get()))) << i;
  }
}

}  // namespace
}  // namespace vesk::python
