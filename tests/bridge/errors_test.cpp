/*
 * Checks how errors cross between the host and Python in both directions. A plain Error becomes a
 * RuntimeError; an Error of a host class becomes an instance of a RuntimeError subclass made for
 * that class. An error that makes the round trip comes back as the very same object. StopIteration
 * and interrupts map to their Python counterparts, and Python exceptions that pass through host
 * calls keep their type, cause and traceback. `shop_error_class`, `answering` and `calling_back`
 * build the fixtures: a host error class, a host function returning a given value, and one calling
 * a Python callable back. Most cases evaluate Python code with host functions as locals and
 * inspect the value that comes back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host_program/test_support.hpp"
#include "proxy/call_python_method.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// The static local builds ShopError, an Error subclass, once. Every test then shares the same
// class object, which the identity checks on `raw_class_of` depend on.
Class_Generic shop_error_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("ShopError").add_entry(entry_bases, Error::getClass()).defclass_impl());
  return cls;
}

// A host function that answers the given value.
Any answering(const Any& value) {
  // The function ignores its arguments. When the captured value is an Error, Python code that
  // calls it gets that Error raised, as the tests below rely on.
  return make_function(String(u"answer"), Signature(Type::untyped(), {}),
                       [value](std::span<const Any>) { return value; });
}

TEST(ErrorCrossingTest, PlainHostErrorIsARuntimeErrorWithItsMessage) {
  const Any result = evaluate(String(u"try:\n    fail()\nexcept RuntimeError as e:\n    return type(e).__name__ + ':' + str(e)"),
                              variables({{u"fail", answering(Error(String(u"plain")))}}), None(), None());
  // A plain Error is caught as RuntimeError itself, with the Error's message as its text.
  EXPECT_EQ(text_of(result), "RuntimeError:plain");
}

// The exception carries the whole message as its argument, whatever the
// error's class and even past a NUL character.
TEST(ErrorCrossingTest, HostErrorsCarryTheirWholeMessageAsArgument) {
  // The explicit length is needed, because a plain literal would end at the NUL. "before" (6) +
  // NUL (1) + "after" (5) = 12.
  const std::u16string with_nul(u"before\0after", 12);
  struct case_row {
    const char* label;
    Error error;
    std::string expected;
  };
  const std::vector<case_row> cases = {
      {"plain", Error(String(u"plain")), "RuntimeError ('plain',) plain"},
      {"plain, NUL", Error(String(with_nul)), "RuntimeError ('before\\x00after',) 12"},
      {"class", Error::ofClass(shop_error_class(), String(u"sold out")), "ShopError ('sold out',) sold out"},
      {"class, NUL", Error::ofClass(shop_error_class(), String(with_nul)), "ShopError ('before\\x00after',) 12"},
  };
  for (const case_row& row : cases) {
    // When the text holds a NUL, the Python code returns its length instead of the text, so the
    // NUL rows expect 12. The args repr shows the NUL as \x00, proving the whole message crossed.
    const Any result = evaluate(String(u"try:\n    fail()\nexcept RuntimeError as e:\n"
                                       u"    text = str(e) if '\\0' not in str(e) else len(str(e))\n"
                                       u"    return f'{type(e).__name__} {e.args!r} {text}'"),
                                variables({{u"fail", answering(row.error)}}), None(), None());
    EXPECT_EQ(text_of(result), row.expected) << row.label;
  }
}

// Two distinct ShopError Errors must be caught with one shared type.
TEST(ErrorCrossingTest, HostErrorClassesGetOneRuntimeErrorSubclassEach) {
  const Error first = Error::ofClass(shop_error_class(), String(u"one"));
  const Error second = Error::ofClass(shop_error_class(), String(u"two"));
  // `a is b` shows that one type is made per host class, not per error.
  const Any result = evaluate(String(u"def caught(f):\n"
                                     u"    try:\n"
                                     u"        f()\n"
                                     u"    except RuntimeError as e:\n"
                                     u"        return type(e)\n"
                                     u"a = caught(first)\n"
                                     u"b = caught(second)\n"
                                     u"return f'{a is b} {issubclass(a, RuntimeError)} {a.__module__}.{a.__name__} {a.vesk}'"),
                              variables({{u"first", answering(first)}, {u"second", answering(second)}}), None(), None());
  // The type is a RuntimeError subclass in module vesk, named after the host class, and its
  // class-level `vesk` attribute is None.
  EXPECT_EQ(text_of(result), "True True vesk.ShopError None");
}

TEST(ErrorCrossingTest, ErrorsComeBackAsTheSameObject) {
  const Error original = Error::ofClass(shop_error_class(), String(u"out of stock"));
  // A bare `raise` re-raises the caught exception, and the Error that comes out must be the
  // original object, not a copy.
  const Any result = evaluate(String(u"try:\n    fail()\nexcept RuntimeError:\n    raise"),
                              variables({{u"fail", answering(original)}}), None(), None());
  EXPECT_TRUE(result.same(original));
  // An error carrying a native exception keeps its identity too.
  Error native = [] {
    try {
      throw std::runtime_error("native");
    } catch (...) {
      // `current_exception_to_error` must be called inside the catch block, where the native
      // exception is still in flight.
      return current_exception_to_error();
    }
  }();
  // Left uncaught in Python, the error again comes back as the same object.
  EXPECT_TRUE(evaluate(String(u"fail()"), variables({{u"fail", answering(native)}}), None(), None()).same(native));
  // So does a plain Error, raised as a RuntimeError with its message.
  const Error plain(String(u"plain"));
  // The assert requires the exact type RuntimeError, not a subclass, for an Error with no class of
  // its own.
  const Any caught = evaluate(String(u"try:\n    fail()\nexcept RuntimeError as e:\n"
                                     u"    assert type(e) is RuntimeError and str(e) == 'plain', repr(e)\n    raise"),
                              variables({{u"fail", answering(plain)}}), None(), None());
  EXPECT_TRUE(caught.same(plain)) << display(caught).toUTF8();
  EXPECT_TRUE(evaluate(String(u"fail()"), variables({{u"fail", answering(plain)}}), None(), None()).same(plain));
}

TEST(ErrorCrossingTest, StopIterationCorrespondsBothWays) {
  // A host StopIteration is caught by Python's `except StopIteration`.
  const Any caught = evaluate(String(u"try:\n    stop()\nexcept StopIteration:\n    return 'caught'"),
                              variables({{u"stop", answering(StopIteration())}}), None(), None());
  EXPECT_EQ(text_of(caught), "caught");
  // In the other direction, Python's StopIteration('x') comes back as a host StopIteration whose
  // message is 'x'.
  const Any raised = evaluate(String(u"raise StopIteration('x')"), None(), None(), None());
  ASSERT_TRUE(StopIteration::cast(raised)) << display(raised).toUTF8();
  EXPECT_EQ(message_of(raised), "x");
}

// The type made for a host error class makes Errors of that class when
// Python code calls it: handed over as a value, raised, or raised by a
// subclass' instance; each raises its very exception again.
TEST(ErrorCrossingTest, ScriptMadeInstancesOfCreatedTypesAreErrorsOfTheirClass) {
  const Error original = Error::ofClass(shop_error_class(), String(u"x"));
  const auto locals = [&] { return variables({{u"fail", answering(original)}}); };
  // `t` is the type made for ShopError, taken from a caught exception, because Python code has no
  // other way to name it.
  const std::u16string prelude = u"try:\n    fail()\nexcept RuntimeError as e:\n    t = type(e)\n";
  struct case_row {
    const char16_t* code;
    const char* message;
  };
  // Returning `t('made')` as a value and raising it both give an Error of ShopError with that
  // message; `t()` gives an empty message.
  const case_row cases[] = {
      {u"return t('made')", "made"},
      {u"raise t('made')", "made"},
      {u"return t()", ""},
  };
  for (const case_row& row : cases) {
    const Any result = evaluate(String(prelude + row.code), locals(), None(), None());
    ASSERT_TRUE(Error::cast(result)) << text_of(String(row.code)) << ": " << display(result).toUTF8();
    EXPECT_TRUE(raw_class_of(result).same(shop_error_class())) << text_of(String(row.code));
    EXPECT_EQ(message_of(result), row.message) << text_of(String(row.code));
  }
  // Raised into Python again, the Error is its very exception.
  const Any round_trip = evaluate(String(prelude + u"made = t('made')\n"
                                                   u"try:\n    again(made)\nexcept RuntimeError as back:\n"
                                                   u"    return back is made"),
                                  variables({{u"fail", answering(original)},
                                             {u"again", make_native_function([](const Any& value) { return value; },
                                                                             String(u"again"))}}),
                                  None(), None());
  EXPECT_EQ(display(round_trip).toUTF8(), "true");

  // A type of the same shape that was not made for a host class is a
  // Python exception type like any other.
  gil_guard gil;
  // This type is a RuntimeError subclass with `vesk` set to None, the same shape as the made types
  // (see the earlier check that `a.vesk` is None).
  py_ref type = py_ref::steal(PyErr_NewException("probe.Made", PyExc_RuntimeError, nullptr));
  PyObject_SetAttrString(type.get(), "vesk", Py_None);
  py_ref instance = py_ref::steal(PyObject_CallOneArg(type.get(), py_ref::steal(PyUnicode_FromString("m")).get()));
  // Converting it gives an Error of a class named Made, not of any host class, with the instance's
  // argument as its message.
  const Any converted = from_python(instance.get());
  EXPECT_EQ(message_of(converted), "m");
  EXPECT_EQ(raw_class_of(converted).name(), u"Made");
  // The conversion must leave no Python error pending.
  EXPECT_FALSE(PyErr_Occurred());
}

// An interrupt that ends a call of a Python function or method from the
// host fails the call with an Error named by it, which raises the very
// interrupt again when it goes back into Python.
TEST(ErrorCrossingTest, InterruptsEndCallsIntoPythonAndRaiseAgain) {
  gil_guard gil;
  // Each raising path stores the exception it raises in `kept['e']` before raising it, so the test
  // can later compare identities.
  const py_ref ns = testing::python_run(
      "kept = {}\n"
      "def interrupt():\n"
      "    kept['e'] = KeyboardInterrupt('in call')\n"
      "    raise kept['e']\n"
      "def leave(code):\n"
      "    kept['e'] = SystemExit(code)\n"
      "    raise kept['e']\n"
      "class Stop(list):\n"
      "    def append(self, x):\n"
      "        kept['e'] = KeyboardInterrupt('in append')\n"
      "        raise kept['e']\n"
      "ns = {'kept': kept, 'interrupt': interrupt, 'leave': leave, 'stop': Stop()}\n",
      "ns");
  ASSERT_TRUE(ns);
  const auto host = [&](const char* name) { return from_python(PyDict_GetItemString(ns.get(), name)); };
  struct case_row {
    const char* label;
    std::function<Any()> call;
    std::string message;
  };
  // The four rows end the call in four ways: through a function, through a function raising
  // SystemExit(3), through a method called by name, and through the proxy's `append`. Each message
  // is the interrupt's class name, a colon and its argument.
  const case_row cases[] = {
      {"function", [&] { return I_Invokable_Generic::cast(host("interrupt"))->invokeWith({}); },
       "KeyboardInterrupt: in call"},
      {"function, exit", [&] { return I_Invokable_Generic::cast(host("leave"))->invokeWith({Integer(3)}); },
       "SystemExit: 3"},
      {"method", [&] { return call_python_method(host("stop"), "append", {Integer(1)}); },
       "KeyboardInterrupt: in append"},
      {"method through the proxy's class",
       [&] { return force(I_MutableSequence_Generic::cast(host("stop"))->append(Integer(1))); },
       "KeyboardInterrupt: in append"},
  };
  for (const case_row& row : cases) {
    const Any result = row.call();
    // Converting the interrupt into an Error must clear Python's error indicator.
    EXPECT_FALSE(PyErr_Occurred()) << row.label;
    const auto error = Error::cast(result);
    ASSERT_TRUE(error) << row.label << ": " << display(result).toUTF8();
    EXPECT_EQ(message_of(*error), row.message) << row.label;
    // `raise_host_error` returns null, as CPython failure paths do, and leaves an exception set.
    // `PyErr_GetRaisedException` takes that exception and clears it.
    EXPECT_EQ(raise_host_error(*error), nullptr);
    const py_ref raised = py_ref::steal(PyErr_GetRaisedException());
    // The re-raised exception must be the exact object stored in `kept['e']`.
    EXPECT_EQ(raised.get(), PyDict_GetItemString(PyDict_GetItemString(ns.get(), "kept"), "e")) << row.label;
  }
}

TEST(ErrorCrossingTest, FetchWithNothingPendingIsNone) {
  gil_guard gil;
  // With no Python error pending, fetching yields None rather than an Error.
  EXPECT_TRUE(fetch_python_error().is_none());
  // A null type maps to Error itself, and StopIteration maps to the host StopIteration class.
  EXPECT_EQ(error_class_from_python(nullptr), Error::getClass());
  EXPECT_EQ(error_class_from_python(PyExc_StopIteration), StopIteration::getClass());
  // A Python exception type has an error class of its own.
  const Class_Generic value_error = error_class_from_python(PyExc_ValueError);
  EXPECT_EQ(value_error.name(), u"ValueError");
  EXPECT_TRUE(Error::getClass().isAncestor(value_error));
  // A second lookup for ValueError returns an equal class, so each Python exception type gets one
  // host class.
  EXPECT_EQ(error_class_from_python(PyExc_ValueError), value_error);
  // Interrupts map into the Error hierarchy too, so host code can treat them as ordinary failures.
  EXPECT_TRUE(Error::getClass().isAncestor(error_class_from_python(PyExc_KeyboardInterrupt)));
}

// A host function that calls the Python callable it is given.
Any calling_back() {
  return make_function(String(u"call_back"), Signature(Type::untyped(), {Parameter(String(u"f"))}),
                       [](std::span<const Any> arguments) -> Any {
                         // A non-callable argument becomes an Error 'not callable' instead of a
                         // call.
                         const auto callable = I_Invokable_Generic::cast(arguments[0]);
                         return callable ? force(callable->invokeWith({})) : Any(Error(String(u"not callable")));
                       });
}

TEST(ErrorCrossingTest, PythonExceptionsCrossingTheHostComeBackAsThemselves) {
  // Raised by a Python function that the host calls for Python: caught by
  // the caller as the very object, with its type, arguments, cause and the
  // frames it came through.
  const Any result = evaluate(String(u"class Refused(Exception):\n"
                                     u"    pass\n"
                                     u"raised = []\n"
                                     u"def failing():\n"
                                     u"    try:\n"
                                     u"        {}['key']\n"
                                     u"    except KeyError as cause:\n"
                                     u"        raised.append(Refused('no', 2))\n"
                                     u"        raise raised[0] from cause\n"
                                     u"try:\n"
                                     u"    call_back(failing)\n"
                                     u"except Refused as e:\n"
                                     u"    import traceback\n"
                                     u"    frames = [f.name for f in traceback.extract_tb(e.__traceback__)]\n"
                                     u"    return f'{e is raised[0]} {e.args} {type(e.__cause__).__name__} {frames[-1]}'"),
                              variables({{u"call_back", calling_back()}}), None(), None());
  EXPECT_EQ(text_of(result), "True ('no', 2) KeyError failing");
}

TEST(ErrorCrossingTest, HostErrorsKeepThePythonTypeAndTraceback) {
  // A LookupError raised from a ValueError turns into an Error whose message is the exception's
  // text and whose origin records the Python type.
  const Any result = evaluate(String(u"def inner():\n"
                                     u"    raise ValueError('bad value')\n"
                                     u"try:\n"
                                     u"    inner()\n"
                                     u"except ValueError as e:\n"
                                     u"    raise LookupError('wrapped') from e"),
                              None(), None(), None());
  const auto error = Error::cast(result);
  ASSERT_TRUE(error) << display(result).toUTF8();
  EXPECT_EQ(error->message().toUTF8(), "wrapped");
  ASSERT_TRUE(error->origin());
  EXPECT_EQ(error->origin()->type_name().toUTF8(), "LookupError");
  // Host code reads the same through properties of the error.
  const auto origin_type = property_of(*error, property_ident_untyped::literal("originType"));
  const auto traceback = property_of(*error, property_ident_untyped::literal("traceback"));
  ASSERT_TRUE(origin_type && traceback);
  EXPECT_EQ(text_of(force(origin_type->get(*error))), "LookupError");
  const std::string report = text_of(force(traceback->get(*error)));
  // The traceback property equals the origin's report, which carries the full chain, including the
  // cause and the "direct cause" separator.
  EXPECT_EQ(report, error->origin()->report().toUTF8());
  for (const char* part : {"Traceback (most recent call last):\n", "line 2, in inner\n", "ValueError: bad value\n",
                           "The above exception was the direct cause of the following exception:",
                           "LookupError: wrapped\n"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << " in:\n" << report;
  }
  // Errors of the host itself have neither.
  EXPECT_FALSE(Error(String(u"host")).origin());
  // For a host Error with no origin, the traceback property reads as the empty string rather than
  // failing.
  EXPECT_EQ(text_of(force(traceback->get(Error(String(u"host"))))), "");

  // A user class keeps its module in the name.
  const auto custom = Error::cast(evaluate(String(u"import types\n"
                                                  u"m = types.ModuleType('app.errors')\n"
                                                  u"exec('class Missing(Exception): pass', m.__dict__)\n"
                                                  u"raise m.Missing('gone')"),
                                           None(), None(), None()));
  ASSERT_TRUE(custom && custom->origin());
  EXPECT_EQ(custom->origin()->type_name().toUTF8(), "app.errors.Missing");
}

// Exceptions may name each other, or themselves, in "vesk"; the chain is
// followed to its last new link. In the host program, as following it for
// ever overflows the stack.
TEST(ErrorCrossingTest, AttachedExceptionsAreFollowedUntilTheyLeadBack) {
  struct chain_case {
    const char* name;
    const char* code;
    const char* message;
  };
  // Only the first row's exception is itself the one shown, so only it prints a traceback. The
  // other rows print the last link reached, as "Type: message".
  const chain_case cases[] = {
      // The link raised keeps its traceback; the others were never raised.
      {"itself", "e = Exception('x'); e.vesk = e\nraise e",
       "Traceback (most recent call last):\n  File \"<string>\", line 2, in vesk_outer\nException: x"},
      {"a pair", "a = Exception('a'); b = Exception('b'); a.vesk = b; b.vesk = a\nraise a", "Exception: b"},
      {"a chain's end", "a = Exception('a'); a.vesk = ValueError('end')\nraise a", "ValueError: end"},
      {"ever new", "class E(Exception):\n    @property\n    def vesk(self):\n        return E('again')\nraise E('m')",
       "vesk_outer.<locals>.E: again"},
  };
  for (const chain_case& c : cases) {
    // Each case runs the host program as its own process, with a 60-second deadline. It must exit
    // normally with status 1 and print exactly the expected text plus a newline on stderr.
    vesk_host_test::process_options options;
    options.deadline = std::chrono::seconds(60);
    const auto result = vesk_host_test::run_process(
        {VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "--statements", c.code}, options);
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, std::string(c.message) + "\n") << c.name;
  }
}

// An exception other than AttributeError while "vesk" is looked up (an
// interrupt) supersedes the one being converted; AttributeError means no
// attached Error.
TEST(ErrorCrossingTest, AnInterruptWhileLookingForTheAttachedErrorIsKept) {
  // The `vesk` property raises the given exception while the raised E('m') is being converted.
  const auto failing_lookup = [](const char16_t* raised) {
    return evaluate(String(u"class E(Exception):\n"
                           u"    @property\n"
                           u"    def vesk(self):\n"
                           u"        raise " + std::u16string(raised) + u"\n"
                           u"raise E('m')"),
                    None(), None(), None());
  };
  // A KeyboardInterrupt replaces E and comes out with its class-prefixed message,
  // "KeyboardInterrupt: stop".
  EXPECT_EQ(message_of(failing_lookup(u"KeyboardInterrupt('stop')")), "KeyboardInterrupt: stop");
  // A ValueError also replaces E, and its message 'instead' is what comes out.
  EXPECT_EQ(message_of(failing_lookup(u"ValueError('instead')")), "instead");
  // An AttributeError means no attached Error, so E's own message 'm' is kept.
  EXPECT_EQ(message_of(failing_lookup(u"AttributeError('none')")), "m");
  gil_guard gil;
  // Whichever way the lookup went, no Python error is left pending.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
