// Python objects kept in host maps, sets and lists are found again, by
// their own hash and equality, and the failures of those reach Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/python_proxy.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::variables;

constexpr const char* classes =
    "class Key:\n"
    "    def __init__(self, n): self.n = n\n"
    "    def __eq__(self, other): return isinstance(other, Key) and self.n == other.n\n"
    "    def __hash__(self): return hash(self.n)\n"
    "class BadEq:\n"
    "    def __hash__(self): return 1\n"
    "    def __eq__(self, other): raise ValueError('no equality')\n"
    "class BadHash:\n"
    "    def __hash__(self): raise KeyboardInterrupt('no hash')\n"
    "class Stop:\n"
    "    def __lt__(self, other): raise KeyboardInterrupt('stop')\n"
    "class Refuse:\n"
    "    def __lt__(self, other): raise ValueError('no order')\n";

// Runs the statements after the classes above and tells what came out:
// "ok " and the str() of the result, or the exception's type and first
// argument, interrupts included.
std::string outcome(const std::string& statements, const Any& locals) {
  std::string code = std::string(classes) + "try:\n";
  code += testing::indented(statements);
  code += "except BaseException as e:\n"
          "    return '!' + type(e).__name__ + ': ' + (str(e.args[0]) if e.args else '')\n";
  const Any result = force(evaluate(String::fromUTF8(code), locals, None(), None()));
  const std::string shown = display(result).toUTF8();
  if (String::cast(result) && shown.starts_with('!')) return shown.substr(1);
  return "ok " + shown;
}

struct key_case {
  const char* statements;
  const char* expected;
};

void expect_outcomes(const std::vector<key_case>& cases) {
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.statements);
    const HashMap_Generic map;
    const List_Generic list;
    const HashSet_Generic set;
    const HashMap_Generic other;
    EXPECT_EQ(outcome(c.statements, variables({{u"m", map}, {u"n", other}, {u"l", list}, {u"s", set}})), c.expected);
    gil_guard gil;
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(ProxyKeyTest, PythonObjectsAreFoundAgainByTheirOwnEquality) {
  expect_outcomes({
      {"o = object()\nm[o] = 1\nm[o] = 2\nreturn (m[o], len(m), o in m)", "ok (2, 1, True)"},
      // Equal but distinct objects are one key; the first one stays.
      {"k = Key(1)\nm[k] = 'a'\nm[Key(1)] = 'b'\nreturn (m[Key(1)], len(m), list(m)[0] is k, Key(2) in m)",
       "ok ('b', 1, True, False)"},
      {"m[(1, 'x')] = 5\nreturn m[(1, 'x')]", "ok 5"},
      {"m[Key(3)] = 1\ndel m[Key(3)]\nreturn len(m)", "ok 0"},
      {"o = object()\nl.append(o)\nl.append(Key(4))\nreturn (o in l, object() in l, l.indexOf(Key(4)), Key(5) in l)",
       "ok (True, False, 1, False)"},
      {"s.insert(Key(6))\nreturn (s.contains(Key(6)), s.insert(Key(6)), s.length, s.remove(Key(6)), s.length)",
       "ok (True, False, 1, True, 0)"},
      // Host keys and Python keys live side by side.
      {"m['k'] = 1\nm[Key(7)] = 2\nm[7] = 3\nreturn (m['k'], m[Key(7)], m[7], len(m))", "ok (1, 2, 3, 3)"},
  });
}

TEST(ProxyKeyTest, FailuresOfHashingAndEqualityReachTheCaller) {
  expect_outcomes({
      {"m[[1, 2]] = 1", "TypeError: unhashable type: 'list'"},
      {"m['a'] = 1\nreturn m[{}]", "TypeError: unhashable type: 'dict'"},
      {"return s.contains([1])", "TypeError: unhashable type: 'list'"},
      {"m[BadHash()] = 1", "KeyboardInterrupt: no hash"},
      {"m[BadEq()] = 1\nm[BadEq()] = 2", "ValueError: no equality"},
      {"m[BadEq()] = 1\nreturn m[BadEq()]", "ValueError: no equality"},
      {"m[BadEq()] = 1\ndel m[BadEq()]", "ValueError: no equality"},
      {"s.insert(BadEq())\nreturn s.contains(BadEq())", "ValueError: no equality"},
      {"l.append(BadEq())\nreturn BadEq() in l", "ValueError: no equality"},
      // The search stops at the first equal item.
      {"o = object()\nl.append(o)\nl.append(BadEq())\nreturn l.indexOf(o)", "ok 0"},
      // Maps compared by their entries: the lookup of a key fails.
      {"m[BadEq()] = 1\nn[BadEq()] = 1\nreturn m == n", "ValueError: no equality"},
      // The same object needs no Python comparison.
      {"b = BadEq()\nm[b] = 1\nreturn m[b]", "ok 1"},
  });
}

// The host's own ordering of Python objects, as a host sort uses it, stops
// at the first comparison that raises and hands that very exception back.
TEST(ProxyKeyTest, HostSortsStopAtAPythonComparisonThatRaises) {
  const Any sort = make_function(String(u"sort"), Signature(Type::untyped(), {Parameter(String(u"items"))}),
                                 [](std::span<const Any> arguments) -> Any {
                                   std::vector<Any> items = List_Generic::cast(arguments[0])->items();
                                   std::sort(items.begin(), items.end(), [](const Any& a, const Any& b) {
                                     return compare_objects(a, b) < 0;
                                   });
                                   return List_Generic(Type::untyped(), std::move(items));
                                 });
  const auto run = [&](const char* statements) {
    return outcome(statements, variables({{u"sort", sort}, {u"l", List_Generic()}}));
  };
  EXPECT_EQ(run("l.append(Key(2))\nl.append(Key(1))\nreturn len(sort(l))"),
            "TypeError: '>' not supported between instances of 'Key' and 'Key'");
  EXPECT_EQ(run("l.extend([3, 1, 2])\nreturn list(sort(l))"), "ok [1, 2, 3]");
  EXPECT_EQ(run("l.append(Refuse())\nl.append(Refuse())\nreturn sort(l)"), "ValueError: no order");
  EXPECT_EQ(run("l.append(Stop())\nl.append(Stop())\nreturn sort(l)"), "KeyboardInterrupt: stop");
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

// An __eq__ that changes the map it is asked for: the lookup starts again
// and ends, and nothing waits for a lock held by its own thread. One that
// adds a colliding key at every comparison doubles the keys to compare
// each round: the lookup still ends, with an error.
TEST(ProxyKeyTest, AnEqualityThatChangesTheMapEndsTheLookup) {
  const auto outcome_in_child = [](const char* statements, const char* expected) {
    return testing::run_forked(
        [&] {
          const HashMap_Generic map;
          return outcome(statements, variables({{u"m", map}})) == expected ? 0 : 1;
        },
        std::chrono::seconds(20));
  };
  const char* once =
      "class Twin:\n"
      "    def __hash__(self): return 9\n"
      "class Changer:\n"
      "    changed = False\n"
      "    def __hash__(self): return 9\n"
      "    def __eq__(self, other):\n"
      "        if not Changer.changed:\n"
      "            Changer.changed = True\n"
      "            m[Twin()] = 'twin'\n"
      "            m['unrelated'] = 0\n"
      "        return isinstance(other, Changer)\n"
      "m[Changer()] = 'first'\n"
      "return (m[Changer()], len(m))";
  const char* always =
      "class Twin:\n"
      "    def __hash__(self): return 9\n"
      "class Changer:\n"
      "    busy = False\n"
      "    def __hash__(self): return 9\n"
      "    def __eq__(self, other):\n"
      "        if isinstance(other, Changer) and not Changer.busy:\n"
      "            Changer.busy = True\n"
      "            m[Twin()] = 'twin'\n"
      "            Changer.busy = False\n"
      "        return False\n"
      "m[Changer()] = 1\n"
      "return m[Changer()]";
  const char* doubling =
      "class Twin:\n"
      "    def __hash__(self): return 9\n"
      "class Grower:\n"
      "    busy = False\n"
      "    def __hash__(self): return 9\n"
      "    def __eq__(self, other):\n"
      "        if not Grower.busy:\n"
      "            Grower.busy = True\n"
      "            m[Twin()] = 'twin'\n"
      "            Grower.busy = False\n"
      "        return False\n"
      "m[Grower()] = 1\n"
      "return m[Grower()]";
  const char* changing = "RuntimeError: The keys kept changing while they were compared.";
  for (const auto& [statements, expected] : {std::pair{once, "ok ('first', 3)"}, std::pair{always, changing},
                                             std::pair{doubling, changing}}) {
    SCOPED_TRACE(statements);
    const testing::child_outcome result = outcome_in_child(statements, expected);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.status, 0);
  }
}

// A host thread without the interpreter lock looks Python keys up while
// Python code changes the same map: the host never waits for the lock with
// the map's own lock held, so neither waits for the other for ever.
TEST(ProxyKeyTest, HostThreadsLookingUpPythonKeysDoNotBlockPython) {
  const testing::child_outcome result = testing::run_forked(
      [] {
        const HashMap_Generic map;
        Any key;
        {
          gil_guard gil;
          py_ref made = testing::python_run(
              "class Key:\n"
              "    def __init__(self, n): self.n = n\n"
              "    def __eq__(self, other): return isinstance(other, Key) and self.n == other.n\n"
              "    def __hash__(self): return 1\n"
              "k = Key(0)",
              "k");
          if (!made) return 2;
          key = from_python(made.get());
        }
        map.put(key, Integer(1));
        std::thread host([&] {
          for (int i = 0; i < 2000; ++i) {
            if (!map.find(key)) std::_Exit(5);
          }
        });
        const std::string result = outcome(
            "for i in range(2000):\n    m[Key(i + 1)] = i\n    del m[Key(i + 1)]\nreturn len(m)",
            variables({{u"m", map}}));
        host.join();
        return result == "ok 1" ? 0 : 1;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace vesk::python
