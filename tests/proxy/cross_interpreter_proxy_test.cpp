// Objects of one interpreter used from another (and from the main one):
// every operation must answer what it answers in the object's own
// interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "language/interpreter_python.hpp"
#include "support/forked_case.hpp"
#include "support/interpreter_test_support.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::call;
using testing::in_child;
using testing::locals_of;
using testing::new_interpreter;
using testing::message_of;
using testing::text_of;

// Statements in another interpreter, or in the main one for `interpreter` None.
Any run(const Any& interpreter, const std::string& code, const HashMap_Generic& locals) {
  const String text = String::fromUTF8(code);
  if (interpreter.is_none()) return evaluate(text, locals, None(), None());
  return call(interpreter, "evaluate", {text, locals, Any(), Any()});
}

// The objects every case works on, made afresh for each run.
constexpr const char* k_classes = R"(
import builtins, collections
class K:
    def __init__(s, v): s.v = v
    def __hash__(s): return hash(s.v)
    def __eq__(s, o): return isinstance(o, K) and o.v == s.v
class Bad:
    def __str__(s): raise ValueError('no str')
    def __repr__(s): raise KeyError('no repr')
    @property
    def p(s): raise ZeroDivisionError('getter')
class M:
    def __getitem__(s, k): return ('got', k)
class Halt:
    def __init__(s, e): s.e = e
    def __call__(s): raise s.e
class Odd:
    def __eq__(s, o): return 2**64
class Fmt:
    def __format__(s, spec): return 'right' if spec else 'plain'
class CM:
    def __init__(s): s.log = []
    def __enter__(s):
        s.log.append('enter')
        return 42
    def __exit__(s, t, v, tb):
        s.log.append(('exit', t.__name__ if t else None, str(v) if t is ValueError else None))
        return t is ValueError
def gen():
    yield 1
    raise IndexError('mid')
P = collections.namedtuple('P', 'x y')
def make():
    return dict(l=[1, 2], t=(1, (2, 3.5), 'x', b'y', None), d={'a': 1}, s={1, 2}, fs=frozenset({1}), k=K(1),
                k2=K(1), bad=Bad(), m=M(), cm=CM(), g=gen(), e=iter([]), nt=P(1, 2), c=1 + 2j,
                sl=slice(1, None, 2), big=(2**70, -2**100, ValueError('v')), o=object(), fmt=Fmt(),
                f=lambda *a, **k: (a, k), ev=lambda: ValueError('x'), st=lambda: StopIteration('s'),
                bl=[2**64, (1, -2**64)], odd=Odd(),
                ki=Halt(KeyboardInterrupt('stop')), se=Halt(SystemExit('bye')), ge=Halt(GeneratorExit()))
builtins.make = make
)";

// Runs a case's statements on the objects and answers the repr of `r`, or
// the exception's type and text (a KeyError's text crosses as its key's
// display, so only its type is compared).
constexpr const char* k_outcome = R"(
def outcome(code, objects):
    names = dict(objects)
    try:
        exec(code, names)
        return repr(names['r'])
    except BaseException as e:
        return type(e).__name__ + ('' if isinstance(e, KeyError) else ': ' + str(e))
)";

struct use_case {
  const char* code;
  const char* expected;
};

constexpr use_case k_cases[] = {
    // Tuples of values arrive as tuples, nested ones too.
    {"r = type(t).__name__, type(t[1]).__name__, t[1][1]", "('tuple', 'tuple', 3.5)"},
    {"r = t == (1, (2, 3.5), 'x', b'y', None), hash(t) == hash((1, (2, 3.5), 'x', b'y', None))", "(True, True)"},
    {"r = big[0] == 2**70, big[1] == -2**100, str(big[2]), type(big[2]).__name__", "(True, True, 'v', 'ValueError')"},
    {"r = c == 1 + 2j, type(c).__name__, sl == slice(1, None, 2)", "(True, 'complex', True)"},
    // Containers compare with this interpreter's, both ways and nested.
    {"r = l == [1, 2], [1, 2] == l, l != [1, 2], l < [1, 3], l == [2, 1]", "(True, True, False, True, False)"},
    {"r = d == {'a': 1}, s == {1, 2}, fs == frozenset({1}), s == fs, nt == (1, 2)", "(True, True, True, False, True)"},
    {"r = [[1, 2]] == [l], [1, 2] in [l], l in [[1, 2]], (l, 1) == ([1, 2], 1)", "(True, True, True, True)"},
    {"r = 1 in l, 3 in l, 'a' in d, 'b' in d, 1 in fs", "(True, False, True, False, True)"},
    {"r = l < 'x'", "TypeError: '<' not supported between instances of 'list' and 'str'"},
    {"r = bool(l), bool(o), bool(e)", "(True, True, True)"},
    // Hashes are the owner's: equal objects find each other as keys.
    {"r = hash(k) == hash(k2) == 1, {k: 'x'}[k2], {k2: 'y'}.get(k), hash(fs) == hash(frozenset({1}))",
     "(True, 'x', 'y', True)"},
    {"r = hash(l)", "TypeError: unhashable type: 'list'"},
    // Only the owner's StopIteration ends an iteration.
    {"r = next(e)", "StopIteration: "},
    {"r = list(g)", "IndexError: mid"},
    {"try:\n    next(m)\nexcept TypeError:\n    r = 'no iterator'", "'no iterator'"},
    {"i = iter(l)\nr = iter(i) is i, next(i), list(i)", "(True, 1, [2])"},
    // The owner's __str__ and __repr__ raise as they do there.
    {"r = str(bad)", "ValueError: no str"},
    {"r = repr(bad)", "KeyError"},
    {"r = str(l), repr(d), f'{k2.v}'", "('[1, 2]', \"{'a': 1}\", '1')"},
    {"r = list(reversed(l)), 'v' in dir(k), f'{fmt:>6}|{fmt}'", "([2, 1], True, 'right|plain')"},
    // Attributes: the owner's exceptions, and assignment.
    {"r = bad.p", "ZeroDivisionError: getter"},
    {"r = bad.nothing", "AttributeError: 'Bad' object has no attribute 'nothing'"},
    {"r = getattr(bad, 'nothing', 7), hasattr(bad, 'nothing')", "(7, False)"},
    {"r = hasattr(bad, 'p')", "ZeroDivisionError: getter"},
    {"k.w = 5\nr = k.w, k.v", "(5, 1)"},
    // Exceptions as values are values there and here.
    {"k.e = ValueError('q')\nr = type(k.e).__name__, str(k.e), ValueError('q') in l, l == ValueError('q')",
     "('ValueError', 'q', False, False)"},
    {"del bad.nothing", "AttributeError: 'Bad' object has no attribute 'nothing'"},
    // Items go to the owner's __getitem__ as they are: slices, tuples of them.
    {"r = m['a'], m[1:3], m[1:2, ...], m[::-1]",
     "(('got', 'a'), ('got', slice(1, 3, None)), ('got', (slice(1, 2, None), Ellipsis)), "
     "('got', slice(None, None, -1)))"},
    {"r = l[0:1], l[::-1], d['a']", "([1], [2, 1], 1)"},
    {"r = d['zz']", "KeyError"},
    {"r = len(m)", "TypeError: object of type 'M' has no len()"},
    {"l[0:1] = [7, 8]\ndel d['a']\nr = l, d", "([7, 8, 2], {})"},
    // Context managers: the owner's __enter__ and __exit__.
    {"with cm as v:\n    r = v, cm.log[-1]", "(42, 'enter')"},
    {"with cm:\n    raise ValueError('x')\nr = cm.log[-1]", "('exit', 'ValueError', 'x')"},
    {"try:\n    with cm:\n        raise KeyError('k')\nexcept KeyError:\n    r = cm.log[-1][:2]", "('exit', 'KeyError')"},
    {"with o:\n    pass", "TypeError: 'object' object does not support the context manager protocol"},
    {"try:\n    with cm:\n        raise KeyboardInterrupt('k')\nexcept KeyboardInterrupt:\n    r = cm.log[-1][:2]",
     "('exit', 'KeyboardInterrupt')"},
    // Calls: exceptions given as arguments or answered as results stay values.
    {"r = ev(), f(ValueError('a'), k=ValueError('b'))", "(ValueError('x'), ((ValueError('a'),), {'k': ValueError('b')}))"},
    {"r = [x for _, x in zip(range(2), iter(st, None))]", "[StopIteration('s'), StopIteration('s')]"},
    {"r = f(1, [2], k=None), f(*'ab')", "(((1, [2]), {'k': None}), (('a', 'b'), {}))"},
    // Interrupts stay interrupts, not failures of the operation.
    {"r = ki()", "KeyboardInterrupt: stop"},
    {"try:\n    se()\nexcept Exception:\n    r = 'caught'", "SystemExit: bye"},
    {"try:\n    ge()\nexcept GeneratorExit as e:\n    r = repr(e)", "'GeneratorExit()'"},
    // Ints of any size, as operands and as results.
    {"r = bl == [2**64, (1, -2**64)], [2**64, (1, -2**64)] == bl, 2**64 in bl, bl.index(2**64), bl[0] - 1",
     "(True, True, True, 0, 18446744073709551615)"},
    {"d[2**64] = 2**65\nk.w = -2**64\nr = d[2**64], k.w, f(2**64, k=2**64), odd == 1",
     "(36893488147419103232, -18446744073709551616, ((18446744073709551616,), {'k': 18446744073709551616}), "
     "18446744073709551616)"},
};

TEST(CrossInterpreterProxyTest, ObjectsAnswerFromAnotherInterpreterAsInTheirOwn) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    const HashMap_Generic none = locals_of({});
    for (const Any& interpreter : {a, b, Any()}) {
      if (auto error = Error::cast(run(interpreter, k_outcome + std::string("import builtins\nbuiltins.outcome = outcome\n"), none))) {
        return std::fprintf(stderr, "helper: %s\n", error->message().toUTF8().c_str()), 2;
      }
    }
    if (Error::cast(run(a, k_classes, none))) return 3;
    int failures = 0;
    for (const use_case& use : k_cases) {
      const Any code = String::fromUTF8(use.code);
      // In the owner itself, then with the owner's objects from B and from
      // the main interpreter.
      const char* where[] = {"A", "B", "main"};
      const Any targets[] = {a, b, Any()};
      for (int i = 0; i < 3; ++i) {
        const Any objects = call(a, "evaluate_expr", {String(u"make()"), Any(), Any()});
        const Any seen = run(targets[i], "return outcome(code, objects)", locals_of({{u"code", code}, {u"objects", objects}}));
        if (text_of(seen) != use.expected) {
          std::fprintf(stderr, "%s in %s: %s (expected %s)\n", use.code, where[i],
                       (String::cast(seen) ? text_of(seen) : message_of(seen)).c_str(), use.expected);
          ++failures;
        }
      }
    }
    return failures == 0 ? 0 : 10;
  });
}

// Comparisons whose two sides both answer NotImplemented, or call back into
// the comparing interpreter, end as in one interpreter.
TEST(CrossInterpreterProxyTest, ComparisonsCallingBackIntoTheCallerEnd) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    const char* classes = R"(
import builtins
class Shy:
    def __eq__(s, o): return NotImplemented
    def __hash__(s): return 7
class Asker:
    def __init__(s, ask): s.ask = ask
    def __eq__(s, o): return s.ask(o)
    def __hash__(s): return 7
builtins.Shy = Shy
builtins.Asker = Asker
)";
    const HashMap_Generic none = locals_of({});
    if (Error::cast(run(a, classes, none)) || Error::cast(run(b, classes, none))) return 2;
    const Any shy = call(a, "evaluate_expr", {String(u"Shy()"), Any(), Any()});
    const Any ask = call(b, "evaluate_expr", {String(u"lambda o: hash(o) == 7"), Any(), Any()});
    const Any first = run(a, "return Asker(ask)", locals_of({{u"ask", ask}}));
    const Any second = run(a, "return Asker(ask)", locals_of({{u"ask", ask}}));
    const Any seen = run(b,
                         "other = Shy()\n"
                         "return repr((shy == other, other == shy, shy != other, shy == shy, {first: 1}[second]))",
                         locals_of({{u"shy", shy}, {u"first", first}, {u"second", second}}));
    if (text_of(seen) != "(False, False, True, True, 1)") {
      return std::fprintf(stderr, "seen: %s\n", (String::cast(seen) ? text_of(seen) : message_of(seen)).c_str()), 3;
    }
    // Containers of two other interpreters compare by their items.
    const Any c = new_interpreter();
    const Any of_a = call(a, "evaluate_expr", {String(u"[1, {'x': (2, 3)}]"), Any(), Any()});
    const Any of_c = call(c, "evaluate_expr", {String(u"[1, {'x': (2, 3)}]"), Any(), Any()});
    const Any mixed = run(b, "return repr((x == y, y == x, x != y, x < y, [x] == [y]))", locals_of({{u"x", of_a}, {u"y", of_c}}));
    if (text_of(mixed) != "(True, True, False, False, True)") {
      return std::fprintf(stderr, "mixed: %s\n", (String::cast(mixed) ? text_of(mixed) : message_of(mixed)).c_str()), 4;
    }
    return 0;
  });
}

// Nestings far deeper than the stack allows to recurse through: tuples
// cross whole, other objects raise RecursionError where Python would.
TEST(CrossInterpreterProxyTest, DeepNestingsCrossWithoutRecursion) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    const char* deep = "(lambda: [t := ()] and [t := (t, i) for i in range(200000)][-1])()";
    const Any tuple = call(a, "evaluate_expr", {String::fromUTF8(deep), Any(), Any()});
    // A nesting that shares its tuples doubles at each level: copied once each.
    const Any shared = call(a, "evaluate_expr", {String(u"(lambda: [t := (1,)] and [t := (t, t) for _ in range(200)][-1])()"), Any(), Any()});
    const Any list = call(a, "evaluate_expr", {String(u"(lambda: [x := []] and [x := [x] for _ in range(200000)][-1])()"), Any(), Any()});
    const Any seen = run(b,
                         "n = 0\n"
                         "x = t\n"
                         "while x:\n"
                         "    x = x[0]\n"
                         "    n += 1\n"
                         "try:\n"
                         "    str(l)\n"
                         "    text = 'no error'\n"
                         "except RecursionError:\n"
                         "    text = 'RecursionError'\n"
                         "return repr((n, s[0] is s[1], type(s).__name__, text))",
                         locals_of({{u"t", tuple}, {u"s", shared}, {u"l", list}}));
    if (text_of(seen) != "(200000, True, 'tuple', 'RecursionError')") {
      return std::fprintf(stderr, "seen: %s\n", (String::cast(seen) ? text_of(seen) : message_of(seen)).c_str()), 2;
    }
    // The main interpreter's deep tuple reaches A whole, too.
    const Any back = run(Any(), "t = ()\nfor i in range(200000):\n    t = (t, i)\nreturn a.evaluate_expr('type(t).__name__, t[1]', {'t': t}, None)",
                         locals_of({{u"a", a}}));
    if (text_of(run(Any(), "return repr(x)", locals_of({{u"x", back}}))) != "('tuple', 199999)") {
      return std::fprintf(stderr, "main: %s\n", message_of(back).c_str()), 3;
    }
    return 0;
  });
}

// An iteration whose owner is closed under way fails with the Error that
// says so, instead of ending as if the items ran out.
TEST(CrossInterpreterProxyTest, ClosingTheOwnerMidIterationFailsTheIteration) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    const Any numbers = call(a, "evaluate_expr", {String(u"(i for i in range(5))"), Any(), Any()});
    // Stepped by next() as well as by a loop.
    const Any seen = run(b,
                         "got = [next(g)]\n"
                         "try:\n"
                         "    for x in g:\n"
                         "        got.append(x)\n"
                         "        if x == 1:\n"
                         "            owner.close()\n"
                         "except RuntimeError as e:\n"
                         "    got.append(str(e))\n"
                         "try:\n"
                         "    next(g)\n"
                         "except RuntimeError as e:\n"
                         "    return repr((got, str(e)))\n"
                         "return repr((got, 'ended'))",
                         locals_of({{u"g", numbers}, {u"owner", a}}));
    const std::string closed = "'The interpreter of this object was closed.'";
    if (text_of(seen) != "([0, 1, " + closed + "], " + closed + ")") {
      return std::fprintf(stderr, "seen: %s\n", (String::cast(seen) ? text_of(seen) : message_of(seen)).c_str()), 2;
    }
    return 0;
  });
}

// Host threads comparing, hashing and reading one interpreter's objects
// from another at once all get the owner's answers.
TEST(CrossInterpreterProxyTest, ThreadsUseAnotherInterpretersObjectsAtOnce) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    if (Error::cast(run(a, k_classes, locals_of({})))) return 2;
    const Any objects = call(a, "evaluate_expr", {String(u"make()"), Any(), Any()});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        const Any seen = run(b,
                             "o = dict(objects)\n"
                             "n = 0\n"
                             "for _ in range(300):\n"
                             "    n += (o['l'] == [1, 2]) + ({o['k']: 1}.get(o['k2'], 0)) + (o['m'][1:2] == ('got', slice(1, 2)))\n"
                             "return n",
                             locals_of({{u"objects", objects}}));
        const auto count = Integer::cast(seen);
        if (!count || count->value() != 900) {
          std::fprintf(stderr, "thread: %s\n", display(seen).toUTF8().c_str());
          ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return wrong == 0 ? 0 : 3;
  });
}

}  // namespace
}  // namespace vesk::python
