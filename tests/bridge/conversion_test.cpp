#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::python_eval;
using testing::text_of;

using testing::host_value_of;

// The Python repr of the value to_python makes.
std::string python_repr_of(const Any& value) {
  gil_guard gil;
  py_ref converted = py_ref::steal(to_python(value));
  if (!converted) {
    PyErr_Clear();
    return "<failed>";
  }
  py_ref repr = py_ref::steal(PyObject_Repr(converted.get()));
  return PyUnicode_AsUTF8(repr.get());
}

struct scalar_case {
  const char* expression;
  ObjectType kind;
  std::string shown;  // display() of the host value
};

TEST(FromPythonTest, ScalarsFollowTheDecisionOrder) {
  const scalar_case cases[] = {
      {"None", ObjectType::None, "None"},
      {"NotImplemented", ObjectType::Undefined, ""},
      {"True", ObjectType::Boolean, "true"},  // bool before the numbers
      {"False", ObjectType::Boolean, "false"},
      {"42", ObjectType::Integer, "42"},
      {"-7", ObjectType::Integer, "-7"},
      // Every float stays a Float, whole ones included.
      {"3.0", ObjectType::Float, "3.0"},
      {"-0.0", ObjectType::Float, "-0.0"},
      {"3.5", ObjectType::Float, "3.5"},
      {"float('nan')", ObjectType::Float, "nan"},
      {"float('inf')", ObjectType::Float, "inf"},
      {"-float('inf')", ObjectType::Float, "-inf"},
      {"1e300", ObjectType::Float, "1e+300"},
      {"2.0**63", ObjectType::Float, "9.223372036854776e+18"},
      {"-2.0**63", ObjectType::Float, "-9.223372036854776e+18"},
      {"type('F', (float,), {})(2.0)", ObjectType::Float, "2.0"},
      {"'text'", ObjectType::String, "text"},
      {"''", ObjectType::String, ""},
      {"'\\U0001F600 \\u00e9'", ObjectType::String, "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"b''", ObjectType::ByteArray, "b''"},
      {"bytearray(b'ab')", ObjectType::ByteArray, "b'ab'"},
      // Other numbers: an index is an Integer, any other real a Float.
      {"__import__('fractions').Fraction(7, 2)", ObjectType::Float, "3.5"},
      {"__import__('fractions').Fraction(4, 2)", ObjectType::Float, "2.0"},
      {"type('D', (__import__('decimal').Decimal,), {})('1.5')", ObjectType::Float, "1.5"},
      {"type('I', (), {'__index__': lambda self: 7, '__float__': lambda self: 7.5})()", ObjectType::Integer, "7"},
      {"type('R', (), {'__float__': lambda self: 0.25})()", ObjectType::Float, "0.25"},
      {"__import__('enum').IntEnum('E', 'A B').B", ObjectType::Integer, "2"},
  };
  for (const scalar_case& c : cases) {
    const Any value = host_value_of(c.expression);
    EXPECT_EQ(value.type(), c.kind) << c.expression;
    if (c.kind != ObjectType::Undefined) {
      EXPECT_EQ(display(value).toUTF8(), c.shown) << c.expression;
    }
  }
  EXPECT_TRUE(Undefined::cast(host_value_of("NotImplemented")));
  EXPECT_TRUE(Boolean::cast(host_value_of("True"))->value());
}

// Array-like numbers refuse __index__ (and __float__) with a TypeError for
// the values that are no index (no single number): such a value is a
// Float when __float__ answers, else it keeps its proxy. Other failures
// stay the conversion's Error.
TEST(FromPythonTest, NumbersThatRefuseToBeAnIndex) {
  const std::string not_index = "lambda self: (_ for _ in ()).throw(TypeError('no index'))";
  const std::string not_float = "lambda self: (_ for _ in ()).throw(TypeError('no scalar'))";
  const Any scalar = host_value_of(("type('A0', (), {'__index__': " + not_index + ", '__float__': lambda self: 1.5})()").c_str());
  ASSERT_EQ(scalar.type(), ObjectType::Float) << message_of(scalar);
  EXPECT_EQ(static_cast<const object_value_float*>(scalar.get())->value(), 1.5);
  const Any many = host_value_of(("type('AN', (), {'__index__': " + not_index + ", '__float__': " + not_float +
                                  ", '__repr__': lambda self: 'many'})()")
                                     .c_str());
  EXPECT_FALSE(Error::cast(many)) << message_of(many);
  EXPECT_EQ(python_repr_of(many), "many");
  // Not a refusal: the failure itself.
  EXPECT_EQ(message_of(host_value_of("type('V', (), {'__index__': lambda self: 1 / 0, '__float__': lambda self: 1.5})()")),
            "division by zero");
  EXPECT_EQ(message_of(host_value_of(("type('T', (), {'__index__': " + not_index + "})()").c_str())), "no index");
  EXPECT_EQ(message_of(host_value_of(("type('W', (), {'__float__': " + not_float + "})()").c_str())), "no scalar");
}

TEST(FromPythonTest, NumbersThatDoNotFitAreErrors) {
  // An int beyond 64 bits, and a number without int(), must not pass for -1.
  EXPECT_EQ(message_of(host_value_of("2**64")), "int too big to convert");
  EXPECT_EQ(message_of(host_value_of("-2**63 - 1")), "int too big to convert");
  EXPECT_EQ(host_value_of("-2**63").type(), ObjectType::Integer);
  // A number with neither __index__ nor __float__ is no host number: it
  // keeps its proxy. A failing __float__ is the conversion's Error.
  const Any complex = host_value_of("1j");
  EXPECT_FALSE(Error::cast(complex)) << message_of(complex);
  EXPECT_EQ(python_repr_of(complex), "1j");
  EXPECT_EQ(message_of(host_value_of("type('B', (), {'__float__': lambda self: 1 / 0})()")), "division by zero");
  // An interrupt raised by __index__ is an Error named by it, never None.
  EXPECT_EQ(message_of(host_value_of("type('Stopping', (), {'__index__': "
                                     "lambda self: (_ for _ in ()).throw(KeyboardInterrupt('stop'))})()")),
            "KeyboardInterrupt: stop");
  // Stored into the host, it raises the very exception again.
  const HashMap_Generic map;
  const Any result = evaluate(String(u"class Leaving:\n"
                                     u"    def __index__(self):\n"
                                     u"        raise SystemExit(3)\n"
                                     u"try:\n"
                                     u"    m['a'] = Leaving()\n"
                                     u"except SystemExit as e:\n"
                                     u"    return f'exit {e.code} {len(m)}'"),
                              testing::variables({{u"m", map}}), None(), None());
  EXPECT_EQ(text_of(result), "exit 3 0");
}

TEST(FromPythonTest, DecimalsKeepTheirText) {
  auto decimal = Decimal::cast(host_value_of("__import__('decimal').Decimal('1.10')"));
  ASSERT_TRUE(decimal);
  EXPECT_EQ(decimal->toString(), u"1.10");
  // Only the exact type is a Decimal: a subclass is a number, kept whole.
  const Any subclass = host_value_of(
      "type('D', (__import__('decimal').Decimal,), {})('2.75')");
  ASSERT_TRUE(Float::cast(subclass)) << display(subclass).toUTF8();
  EXPECT_EQ(Float::cast(subclass)->value(), 2.75);
}

TEST(FromPythonTest, DatesAndTimesWithAndWithoutZones) {
  auto date = Date::cast(host_value_of("__import__('datetime').date(2024, 2, 29)"));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->toString(), u"2024-02-29");

  auto naive = DateTime::cast(host_value_of("__import__('datetime').datetime(2024, 5, 6, 7, 8, 9, 10)"));
  ASSERT_TRUE(naive);
  EXPECT_EQ(naive->time().nanoseconds(), 10000U);
  EXPECT_FALSE(naive->time().utcOffset());

  auto zoned = Time::cast(host_value_of(
      "__import__('datetime').time(7, 8, 9, tzinfo=__import__('datetime').timezone("
      "__import__('datetime').timedelta(hours=2), 'CEST'), fold=1)"));
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->utcOffset().value_or(0), 7200);
  EXPECT_EQ(zoned->zoneName(), u"CEST");
  EXPECT_EQ(zoned->fold(), 1);

  // A subclass of datetime is not a DateTime.
  const Any subclass = host_value_of("type('D', (__import__('datetime').datetime,), {})(2024, 1, 1)");
  EXPECT_FALSE(DateTime::cast(subclass));
  EXPECT_FALSE(Date::cast(subclass));
}

// The types of dates and decimals are looked up (their modules imported) on
// first need, which can come when the import fails (deep in a recursion, with
// the module hidden); a later conversion looks again. In a child: the lookups
// must not have been made yet.
TEST(FromPythonTest, ATypeLookupThatFailedIsMadeAgainLater) {
  const auto outcome = testing::run_forked(
      [] {
        gil_guard gil;
        py_ref values = testing::python_run(
            "import sys, datetime, decimal\n"
            "values = (datetime.date(2024, 2, 29), datetime.time(1, 2), datetime.datetime(2024, 1, 1), "
            "decimal.Decimal('1.5'))\n"
            "sys.vesk_saved = {name: sys.modules[name] for name in ('datetime', 'decimal')}\n"
            "sys.modules.update(datetime=None, decimal=None)\n",
            "values");
        if (!values) return 1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); ++i) from_python(PyTuple_GET_ITEM(values.get(), i));
        py_ref restored = testing::python_run(
            "import sys\n"
            "sys.modules.update(sys.vesk_saved)\n"
            "done = True\n",
            "done");
        if (!restored) return 2;
        const auto converted = [&](Py_ssize_t i) { return from_python(PyTuple_GET_ITEM(values.get(), i)); };
        const bool kinds[] = {Date::cast(converted(0)).has_value(), Time::cast(converted(1)).has_value(),
                              DateTime::cast(converted(2)).has_value(), Decimal::cast(converted(3)).has_value()};
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
          if (!kinds[i]) {
            std::fprintf(stderr, "item %zu: %s\n", i, display(converted(static_cast<Py_ssize_t>(i))).toUTF8().c_str());
            return 10 + static_cast<int>(i);
          }
        }
        return 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
}

TEST(FromPythonTest, ContainersCallablesAndOtherObjectsGetTheirHostClass) {
  const std::pair<const char*, const char16_t*> cases[] = {
      {"{'a': 1}", u"PythonProxyMapping"},
      {"__import__('collections').OrderedDict()", u"PythonProxyMapping"},
      {"[1, 2]", u"PythonProxySequence"},
      {"(1, 2)", u"PythonProxySequence"},
      {"range(3)", u"PythonProxySequence"},
      {"type('S', (), {'__getitem__': lambda self, i: i})()", u"PythonProxySequence"},
      {"{1, 2}", u"PythonProxySet"},
      {"frozenset({1})", u"PythonProxyIterable"},
      {"(i for i in range(2))", u"PythonProxyIterable"},
      {"iter([1])", u"PythonProxyIterable"},
      {"{'a': 1}.keys()", u"PythonProxyIterable"},
      {"len", u"FunctionPython"},
      {"lambda: 0", u"FunctionPython"},
      {"[].append", u"FunctionPython"},
      {"type('C', (), {'__call__': lambda self: 1})()", u"FunctionPython"},
      {"__import__('json')", u"PythonProxy"},
      {"object()", u"PythonProxy"},
      {"type('D', (__import__('datetime').date,), {})(2024, 1, 1)", u"PythonProxy"},
  };
  for (const auto& [expression, class_name] : cases) {
    const Any value = host_value_of(expression);
    EXPECT_EQ(raw_class_of(value).name(), class_name) << expression << ": " << message_of(value);
  }
  // Text is never a sequence.
  EXPECT_EQ(host_value_of("'ab'").type(), ObjectType::String);
}

TEST(FromPythonTest, OtherObjectsArePlainProxiesThatComeBackAsThemselves) {
  gil_guard gil;
  py_ref module = py_ref::steal(PyImport_ImportModule("json"));
  const Any proxy = from_python(module.get());
  EXPECT_EQ(raw_class_of(proxy).name(), u"PythonProxy");
  py_ref back = py_ref::steal(to_python(proxy));
  EXPECT_EQ(back.get(), module.get());
}

TEST(ToPythonTest, HostValuesBecomeTheirPythonCounterparts) {
  const std::pair<Any, std::string> cases[] = {
      {Any(), "None"},
      {Boolean(true), "True"},
      {Boolean(false), "False"},
      {Integer(-5), "-5"},
      {Float(2.5), "2.5"},
      {String(u"it's \U0001F600"), "\"it's \U0001F600\""},
      {ByteArray(std::string("a\0b", 3)), "b'a\\x00b'"},
      {Undefined(), "NotImplemented"},
      {Date(2024, 2, 29), "datetime.date(2024, 2, 29)"},
      {Time(7, 8, 9, 1500), "datetime.time(7, 8, 9, 1)"},
      {DateTime(Date(2024, 5, 6), Time(7, 8, 9, 10000)), "datetime.datetime(2024, 5, 6, 7, 8, 9, 10)"},
      {*Decimal::fromString(String(u"1.10")), "Decimal('1.10')"},
      {Tuple_Generic({Integer(1), String(u"a")}), "(1, 'a')"},
  };
  for (const auto& [value, repr] : cases) EXPECT_EQ(python_repr_of(value), repr) << repr;
}

TEST(ToPythonTest, ZoneOfAHostTimeIsNotPassed) {
  EXPECT_EQ(python_repr_of(Time(7, 8, 9, 0, 3600, String(u"X"), 0)), "datetime.time(7, 8, 9)");
}

TEST(ToPythonTest, ContainersAndObjectsAreWrappedAndComeBackIdentical) {
  List_Generic list;
  list.append(Integer(1));
  gil_guard gil;
  py_ref wrapped = py_ref::steal(to_python(list));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(is_vesk_object(wrapped.get()));
  EXPECT_TRUE(from_python(wrapped.get()).same(list));
}

TEST(ToPythonTest, AFailingElementFailsTheTuple) {
  gil_guard gil;
  // Month 13 makes datetime.date raise.
  py_ref tuple = py_ref::steal(to_python(Tuple_Generic({Integer(1), Date(2024, 13, 1)})));
  EXPECT_FALSE(tuple);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
}

TEST(RoundTripTest, PrimitivesSurviveBothWays) {
  const Any values[] = {Integer(std::numeric_limits<std::int64_t>::min()), Integer(0), Float(-0.5),
                        String(u"\u00e9\U0001F600"), Boolean(true), ByteArray(std::string("\xff\x00", 2))};
  for (const Any& value : values) {
    gil_guard gil;
    py_ref converted = py_ref::steal(to_python(value));
    const Any back = from_python(converted.get());
    EXPECT_TRUE(equal_objects(value, back)) << display(value).toUTF8();
  }
}

// A negative zero keeps its sign through a host list and back, and through
// a double parameter by position (unboxed) and by name (the general path).
TEST(RoundTripTest, NegativeZeroKeepsItsSign) {
  const Any locals = testing::variables(
      {{u"items", List_Generic()},
       {u"same", make_native_function([](double x) { return x; }, String(u"same"))}});
  const Any result = evaluate(String(u"import math\n"
                                     u"items.append(-0.0)\n"
                                     u"return str([math.copysign(1, x) for x in (items[0], same(-0.0), same(arg0=-0.0))])"),
                              locals, None(), None());
  EXPECT_EQ(text_of(result), "[-1.0, -1.0, -1.0]");
}

TEST(TextConversionTest, PythonTextOfEveryWidthBecomesUtf16) {
  const std::pair<const char*, std::u16string> cases[] = {
      {"'plain'", u"plain"},
      {"'caf\\xe9 \\xff'", u"caf\u00e9 \u00ff"},                           // one byte each, beyond ASCII
      {"'\\u65e5\\u672c \\uf900\\ufffd'", u"\u65e5\u672c \uf900\ufffd"},     // two bytes, also above the surrogates
      {"'a\\U0001F600\\U0010FFFF'", u"a\U0001F600\U0010FFFF"},                // four bytes: surrogate pairs
      {"'x' * 300", std::u16string(300, u'x')},
      {"'\\u0101' * 70", std::u16string(70, u'\u0101')},
      {"'\\U0001F600' * 40", [] {
         std::u16string text;
         for (int i = 0; i < 40; ++i) text += u"\U0001F600";
         return text;
       }()},
      // Lone surrogates pass through, in two-byte and in four-byte text.
      {"'a\\ud800'", std::u16string{u'a', 0xD800}},
      {"'\\U0001F600\\udc00'", std::u16string{0xD83D, 0xDE00, 0xDC00}},
      {"'\\udcff.txt'", std::u16string{0xDCFF, u'.', u't', u'x', u't'}},
  };
  for (const auto& [expression, expected] : cases) {
    const auto text = String::cast(host_value_of(expression));
    ASSERT_TRUE(text) << expression;
    EXPECT_EQ(*text, expected) << expression;
  }
}

// The str must be the one Python makes of the same text, in the same
// storage width: str equality relies on it.
TEST(TextConversionTest, HostTextOfEveryWidthBecomesTheCanonicalStr) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"", "''"},
      {u"plain\u007f", "'plain\\x7f'"},
      {u"\u0080", "'\\x80'"},
      {u"caf\u00e9\u00ff", "'caf\\xe9\\xff'"},
      {u"a\u0100", "'a\\u0100'"},
      {u"\ud7ff\ue000\uffff", "'\\ud7ff\\ue000\\uffff'"},
      {u"a\U0001F600", "'a\\U0001F600'"},  // a pair joins into one character
      {std::u16string{u'a', 0xD800, u'b'}, "'a\\ud800b'"},  // lone surrogates pass through
      {std::u16string{0xDE00, 0xD83D}, "'\\ude00\\ud83d'"},
      {std::u16string{0xFEFF, 0xD800}, "'\\ufeff\\ud800'"},  // a leading U+FEFF is text
      {std::u16string{0xD83D, 0xDE00, 0xDCFF}, "'\\U0001F600\\udcff'"},
      {std::u16string(300, u'\u00e9'), "'\\xe9' * 300"},
      {std::u16string(300, u'\u0101'), "'\\u0101' * 300"},
  };
  gil_guard gil;
  for (const auto& [text, expression] : cases) {
    py_ref converted = py_ref::steal(to_python(String(text)));
    py_ref expected = python_eval(expression);
    ASSERT_TRUE(converted && expected) << expression;
    EXPECT_EQ(PyUnicode_KIND(converted.get()), PyUnicode_KIND(expected.get())) << expression;
    EXPECT_EQ(PyUnicode_IS_ASCII(converted.get()), PyUnicode_IS_ASCII(expected.get())) << expression;
    EXPECT_EQ(PyObject_RichCompareBool(converted.get(), expected.get(), Py_EQ), 1) << expression;
  }
}

TEST(FromPythonTest, NoConversionLeavesAPythonErrorPending) {
  const char* expressions[] = {"2**70", "1j", "'\\ud800'", "__import__('decimal').Decimal('nan')"};
  for (const char* expression : expressions) {
    EXPECT_EQ(message_of(host_value_of(expression)).find("<left an exception"), std::string::npos) << expression;
  }
}

// A host function answering its argument.
Any echo_function() {
  return make_function(String(u"echo"), Signature(Type::untyped(), {Parameter(String(u"x"))}),
                       [](std::span<const Any> arguments) { return arguments[0]; });
}

// File names that are no valid UTF-8 stay apart in the host and come back
// as they were.
TEST(TextConversionTest, LoneSurrogatesSurviveTheRoundTrip) {
  const HashMap_Generic names;
  const Any result = evaluate(String(u"import os\n"
                                     u"a, b = os.fsdecode(b'report\\xff.txt'), os.fsdecode(b'report\\xfe.txt')\n"
                                     u"m[a] = 1\n"
                                     u"m[b] = 2\n"
                                     u"return f'{len(m)} {m[a]} {m[b]} {echo(a) == a} {echo(b) == b}'"),
                              testing::variables({{u"m", names}, {u"echo", echo_function()}}), None(), None());
  EXPECT_EQ(text_of(result), "2 1 2 True True");
  EXPECT_TRUE(names.find(String(std::u16string{u'r', u'e', u'p', u'o', u'r', u't', 0xDCFF, u'.', u't', u'x', u't'})));
}

}  // namespace
}  // namespace vesk::python
