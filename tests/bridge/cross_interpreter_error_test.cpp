/*
 * Checks that an exception raised by Python code in one interpreter (A) looks the same to a probe
 * in a second interpreter (B) and in the main interpreter as it does in A. It also checks that the
 * Error an exception carries in "vesk" answers its properties, and that a caller's shadowed
 * builtins do not change the type that arrives. Each test creates A (and B), evaluates `k_raisers`
 * in A and `k_probe` wherever probing happens, and takes `raise_kind` out of A as a value. Other
 * interpreters then call that value as `f`, so the exception is always raised by A's code. Each
 * body runs inside `in_child` and returns 0 on success; every other number marks the step that
 * failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "language/evaluation.hpp"
#include "language/interpreter_python.hpp"
#include "support/forked_case.hpp"
#include "support/interpreter_test_support.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::call;
using testing::in_child;
using testing::locals_of;
using testing::message_of;
using testing::text_of;

// A method body run in an interpreter (the main one when `interpreter` is
// None).
Any run(const Any& interpreter, const char16_t* body, const HashMap_Generic& locals) {
  // With no interpreter, the body is evaluated directly; otherwise the interpreter object's own
  // "evaluate" method is called with the same body and locals, plus two empty values for the
  // remaining arguments.
  if (interpreter.is_none()) return evaluate(String(body), locals, None(), None());
  return call(interpreter, "evaluate", {String(body), locals, Any(), Any()});
}

// Raises the exception of each kind; defined in A.
constexpr const char16_t* k_raisers =
    u"import builtins, errno\n"
    u"class Base(Exception): pass\n"
    u"class Mine(Base, ValueError):\n"
    u"    def __init__(self, a, b): super().__init__(a, b)\n"
    u"class Shown(Exception):\n"
    u"    def __str__(self): return 'shown ' + str(len(self.args))\n"
    u"class BadStr(Exception):\n"
    u"    def __str__(self): raise RuntimeError('no str')\n"
    u"class BadInit(ValueError):\n"
    u"    def __init__(self, *a): raise TypeError('never again')\n"
    u"class MyOS(OSError): pass\n"
    u"class Odd(UnicodeDecodeError):\n"
    u"    def __init__(self): super().__init__('utf-8', b'x', 0, 1, 'odd')\n"
    u"class Dies:\n"
    u"    def __repr__(self): return 'Dies()'\n"
    u"    def __del__(self): raise RuntimeError('from __del__')\n"
    u"def raise_kind(kind):\n"
    u"    if kind == 'unicode': b'\\xff'.decode('utf-8')\n"
    u"    if kind == 'key': raise KeyError('a')\n"
    u"    if kind == 'mine': raise Mine(1, 'two')\n"
    u"    if kind == 'shown': raise Shown(1, 2)\n"
    u"    if kind == 'syntax': compile('1 +', '<x>', 'exec')\n"
    u"    if kind == 'open': open('/nonexistent/zz')\n"
    u"    if kind == 'myos': raise MyOS(errno.EPERM, 'nope', 'f')\n"
    u"    if kind == 'odd': raise Odd()\n"
    u"    if kind == 'import': raise ImportError('gone', name='mod', path='/p')\n"
    u"    if kind == 'dies': raise ValueError(Dies())\n"
    u"    if kind == 'badstr': raise BadStr('x')\n"
    u"    if kind == 'badinit':\n"
    u"        e = BadInit.__new__(BadInit, 'made', 'by new'); raise e\n"
    u"    if kind == 'cause':\n"
    u"        try: raise KeyError('inner')\n"
    u"        except KeyError as e: raise ValueError('outer') from e\n"
    u"    if kind == 'context':\n"
    u"        try: raise KeyError('inner')\n"
    u"        except KeyError: raise ValueError('outer')\n"
    u"    if kind == 'cycle':\n"
    u"        a, b = KeyError('a'), ValueError('b')\n"
    u"        a.__context__, b.__context__ = b, a\n"
    u"        raise a\n"
    u"    if kind == 'long':\n"
    u"        e = ValueError(0)\n"
    u"        for i in range(1, 3000):\n"
    u"            n = ValueError(i); n.__context__ = e; e = n\n"
    u"        raise e\n"
    u"builtins.raise_kind = raise_kind\n";

// What Python code sees of the exception, the same code in A and in B.
constexpr const char16_t* k_probe =
    u"import builtins\n"
    u"def probe(f, kind):\n"
    u"    try:\n"
    u"        f(kind)\n"
    u"    except Exception as e:\n"
    u"        try: text = str(e)\n"
    u"        except Exception: text = '<str failed>'\n"
    u"        bases = [c.__name__ for c in (ValueError, OSError, LookupError, UnicodeError, SyntaxError, ImportError)\n"
    u"                 if isinstance(e, c)]\n"
    u"        attrs = [getattr(e, a, None) for a in ('errno', 'strerror', 'filename', 'lineno', 'offset', 'name',\n"
    u"                                               'path', 'encoding', 'start', 'reason')]\n"
    u"        return '|'.join(map(str, (type(e).__name__, bases, text, repr(e.args), attrs, repr(e.__cause__),\n"
    u"                                  repr(e.__context__), e.__suppress_context__)))\n"
    u"    return 'not raised'\n"
    u"builtins.probe = probe\n";

TEST(CrossInterpreterErrorTest, AnExceptionOfAnotherInterpreterLooksAsInItsOwn) {
  in_child([] {
    const Any a = force(interpreter_python_class().create({}));
    const Any b = force(interpreter_python_class().create({}));
    // Code 1: an interpreter could not be created.
    if (Error::cast(a) || Error::cast(b)) return 1;
    // The raisers exist only in A, but the probe must be defined in A, B and the main interpreter
    // (the empty `Any()`); code 2 means one of these definitions failed.
    if (Error::cast(run(a, k_raisers, locals_of({}))) || Error::cast(run(a, k_probe, locals_of({}))) ||
        Error::cast(run(b, k_probe, locals_of({}))) || Error::cast(run(Any(), k_probe, locals_of({})))) {
      return 2;
    }
    // `raiser` is A's function object as a host value, so calling it from B or from main runs A's
    // code and raises A's exception classes.
    const Any raiser = call(a, "evaluate_expr", {String(u"raise_kind"), Any(), Any()});
    // The differences from A where B cannot match it: a text that A cannot
    // make (a __str__ that raises) is unknown, and B shows the arguments'
    // instead; a class whose own __str__ A's text comes from arrives with
    // that text for its one argument, as no code of A's class runs in B.
    const struct {
      const char16_t* kind;
      const char* differs;  // what B shows instead, or null: the same as A
    } cases[] = {
        {u"unicode", nullptr}, {u"key", nullptr},   {u"mine", nullptr},
        {u"syntax", nullptr},  {u"open", nullptr},  {u"myos", nullptr},    {u"odd", nullptr},
        {u"import", nullptr},  {u"dies", nullptr},  {u"badinit", nullptr}, {u"cause", nullptr},
        {u"context", nullptr}, {u"cycle", nullptr}, {u"long", nullptr},
        {u"badstr", "BadStr|[]|x|('x',)|[None, None, None, None, None, None, None, None, None, None]|None|None|False"},
        {u"shown", "Shown|[]|shown 2|('shown 2',)|[None, None, None, None, None, None, None, None, None, None]|None|None|False"},
    };
    // For each kind, A's own probe result is the reference; it is compared with both B and main.
    for (const auto& c : cases) {
      const HashMap_Generic locals = locals_of({{u"f", raiser}, {u"kind", String(c.kind)}});
      // For "badstr", A's `str(e)` raises inside the probe, so A's text field is '<str failed>'.
      // That is why the case lists its own expectation, in which B and main show the argument 'x'
      // instead.
      const std::string in_a = text_of(run(a, u"return probe(f, kind)", locals));
      for (const Any& other : {b, Any()}) {
        // For "shown", A's `__str__` yields 'shown 2' from two arguments, but B and main see one
        // argument, ('shown 2',), as the expected row states.
        const std::string seen = text_of(run(other, u"return probe(f, kind)", locals));
        // A null `differs` means the other side must match A's text exactly.
        const std::string expected = c.differs ? std::string(c.differs) : in_a;
        if (seen != expected) {
          // Prints the kind and where it differed ("main" or "B") before failing with code 3.
          std::fprintf(stderr, "%s in %s:\n  seen     %s\n  expected %s\n", String(c.kind).toUTF8().c_str(),
                       other.is_none() ? "main" : "B", seen.c_str(), expected.c_str());
          return 3;
        }
      }
    }
    return 0;
  });
}

// The Error an exception carries in "vesk" answers its own properties;
// other names still raise it.
TEST(CrossInterpreterErrorTest, TheCarriedErrorAnswersItsProperties) {
  in_child([] {
    const Any a = force(interpreter_python_class().create({}));
    // Only A is needed here, because every probe runs in the main interpreter.
    if (Error::cast(a) || Error::cast(run(a, k_raisers, locals_of({})))) return 1;
    const Any raiser = call(a, "evaluate_expr", {String(u"raise_kind"), Any(), Any()});
    const struct {
      const char16_t* body;
      const char* expected;
    } cases[] = {
        {u"try: f('key')\nexcept KeyError as e: return e.vesk.message", "'a'"},
        {u"try: f('mine')\nexcept ValueError as e: return e.vesk.originType", "vesk_outer.<locals>.Mine"},
        {u"try: f('cause')\nexcept ValueError as e: t = e.vesk.traceback\n"
         u"return str(('KeyError: ' in t, 'direct cause' in t, 'ValueError: outer' in t))",
         "(True, True, True)"},
        {u"try: raise vesk.Error('host')\nexcept RuntimeError as e: return e.vesk.message", "host"},
        {u"try: raise vesk.Error('host')\nexcept RuntimeError as e:\n"
         u"    try: e.vesk.nothing\n    except RuntimeError as again: return again.vesk.message",
         "host"},
    };
    for (const auto& c : cases) {
      // Each body runs in the main interpreter, with A's `raise_kind` bound to `f`.
      const Any seen = run(Any(), c.body, locals_of({{u"f", raiser}}));
      if (text_of(seen) != c.expected) {
        // The comma operator prints the body and the error message first, then returns 2.
        return std::fprintf(stderr, "%s: %s\n", String(c.body).toUTF8().c_str(), message_of(seen).c_str()), 2;
      }
    }
    return 0;
  });
}

// The type an exception arrives as is its interpreter's builtin, whatever
// builtins the code that called the raising function was given.
TEST(CrossInterpreterErrorTest, ShadowedBuiltinsOfTheCallerKeepTheArrivingType) {
  in_child([] {
    const Any a = force(interpreter_python_class().create({}));
    if (Error::cast(a) || Error::cast(run(a, k_raisers, locals_of({})))) return 1;
    const Any raiser = call(a, "evaluate_expr", {String(u"raise_kind"), Any(), Any()});
    // The exec'd code gets a `__builtins__` dict in which KeyError names `Shadow`. BaseException
    // and type are included so the except clause and `type(e)` still resolve there.
    const Any seen = run(Any(),
                         u"class Shadow(Exception): pass\n"
                         u"g = {'__builtins__': {'KeyError': Shadow, 'BaseException': BaseException, 'type': type},\n"
                         u"     'f': f}\n"
                         u"exec('try: f(\"key\")\\nexcept BaseException as e: seen = type(e).__name__', g)\n"
                         u"return g['seen']",
                         locals_of({{u"f", raiser}}));
    // Success means the name is still KeyError: the arriving type is A's builtin KeyError, not
    // whatever KeyError names in the caller's globals.
    if (text_of(seen) != "KeyError") return std::fprintf(stderr, "%s\n", message_of(seen).c_str()), 2;
    return 0;
  });
}

}  // namespace
}  // namespace vesk::python
