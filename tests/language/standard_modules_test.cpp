// The standard modules behind host module `python` (python.typing and the
// others) are made on their first lookup; what host and Python code see of
// them is what it was when start-up made them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "language/evaluation.hpp"
#include "language/interpreter_python.hpp"
#include "language/module_catalogue.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;

constexpr const char* standard_names[] = {"python.builtins", "python.collections", "python.collections.abc",
                                          "python.datetime", "python.decimal",     "python.sys",
                                          "python.types",    "python.typing"};

bool made(const char* name) {
  for (const Module& module : made_modules()) {
    if (module.name().toUTF8() == name) return true;
  }
  return false;
}

// Each case runs in a child of this process, where nothing has looked the
// modules up yet (ctest runs each test in a process of its own; a run of
// several tests in one process may have made them); a hang fails the case
// at the deadline.
void in_child(const std::function<int()>& body) {
  const auto outcome = testing::run_forked(body, std::chrono::seconds(120));
  ASSERT_TRUE(outcome.finished) << "timed out";
  EXPECT_EQ(outcome.status, 0);
}

constexpr const char* made_here = "made by an earlier test in this process";

std::string expression(const char16_t* code) { return text_of(force(evaluate_expr(String(code), None(), None()))); }

std::string statements(const char16_t* code) {
  return text_of(force(evaluate(String(code), None(), None(), None())));
}

int fail(int status, const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return status;
}

TEST(StandardModulesTest, MadeOnFirstLookupAsStartUpMadeThem) {
  if (made("python.builtins")) GTEST_SKIP() << made_here;
  in_child([] {
    for (const char* name : standard_names) {
      if (made(name)) return fail(1, std::string("made before any lookup: ") + name);
    }
    const std::string imported =
        expression(u"repr([m for m in ('typing', 'decimal', 'datetime', 'collections') if m in __import__('sys').modules])");
    if (imported != "[]") return fail(2, "imported at start: " + imported);
    // The names are there before the modules are.
    const std::string names = expression(
        u"repr([n for n in ('builtins', 'collections', 'datetime', 'decimal', 'sys', 'types', 'typing') "
        u"if n not in dir(python)])");
    if (names != "[]") return fail(3, "missing from dir(python): " + names);
    if (made("python.typing")) return fail(4, "made by dir()");

    const std::string same = expression(
        u"repr([python.typing is __import__('typing'), python.collections.abc.Mapping is "
        u"__import__('collections.abc').abc.Mapping, python.decimal.Decimal is __import__('decimal').Decimal])");
    if (same != "[True, True, True]") return fail(5, "python.*: " + same);
    std::vector<std::string> order;
    for (const Module& module : modules()) {
      const std::string name = module.name().toUTF8();
      if (name == "python" || name.starts_with("python.")) order.push_back(name);
    }
    std::vector<std::string> expected{"python"};
    expected.insert(expected.end(), std::begin(standard_names), std::end(standard_names));
    if (order != expected) return fail(6, "registry order differs");
    // Made, the members are constants as start-up made them.
    for (const char* member : {"typing", "builtins", "sys"}) {
      const auto python = find_module(String(u"python"));
      const auto property = property_of(*python, property_ident_untyped::literal(member));
      const auto* getter = property ? property->getter().as<object_value_function>() : nullptr;
      if (!getter || !getter->constant_value()) return fail(7, std::string("not a constant: ") + member);
    }
    const auto typing = find_module(String(u"python.typing"));
    const auto any_class = typing ? Class_Generic::cast(typing->classes().find(String(u"TypeVar")).value_or(Any()))
                                  : std::nullopt;
    if (!any_class || !any_class->declaring_context().same(*typing)) return fail(8, "TypeVar not declared there");
    return 0;
  });
}

// Host threads (without the interpreter lock) and a Python thread look them
// up at once: one making, the same modules for all.
TEST(StandardModulesTest, ConcurrentFirstLookupsShareOneMaking) {
  if (made("python.builtins")) GTEST_SKIP() << made_here;
  in_child([] {
    std::atomic<int> ready{0};
    std::vector<Any> seen(3);
    std::string from_python;
    const auto start = [&ready] {
      ++ready;
      while (ready < 3) std::this_thread::yield();
    };
    std::thread first([&] {
      start();
      if (auto found = find_module(String(u"python.typing"))) seen[0] = *found;
    });
    std::thread second([&] {
      start();
      seen[1] = force(get_module("python.typing"));
    });
    std::thread third([&] {
      start();
      from_python = expression(u"repr(python.typing is __import__('typing'))");
    });
    first.join();
    second.join();
    third.join();
    seen[2] = find_module(String(u"python.typing")).value_or(Module::cast(force(get_module("python"))).value());
    if (!Module::cast(seen[0])) return fail(1, "first: " + message_of(seen[0]));
    if (!seen[1].same(seen[0]) || !seen[2].same(seen[0])) return fail(2, "not one module");
    if (from_python != "True") return fail(3, "from Python: " + from_python);
    return 0;
  });
}

// From another interpreter, the modules are still made in the main one.
TEST(StandardModulesTest, ALookupFromAnotherInterpreterMakesThemInTheMainOne) {
  if (made("python.builtins")) GTEST_SKIP() << made_here;
  in_child([] {
    const Any interpreter = force(interpreter_python_class().create({}));
    if (Error::cast(interpreter)) return fail(1, message_of(interpreter));
    const auto evaluate_in = method_of(interpreter, method_ident_untyped::literal("evaluate_expr"));
    const Any answer =
        force(evaluate_in->invokeWith({interpreter, String(u"type(python.typing).__name__"), Any(), Any()}));
    if (Error::cast(answer)) return fail(2, message_of(answer));
    const auto typing = find_module(String(u"python.typing"));
    if (!typing) return fail(3, "not made");
    const std::string main_module = expression(u"repr(python.typing is __import__('typing'))");
    if (main_module != "True") return fail(4, "main: " + main_module);
    const auto close = method_of(interpreter, method_ident_untyped::literal("close"));
    if (Error::cast(force(close->invokeWith({interpreter})))) return fail(5, "close");
    return 0;
  });
}

// Lookups by the making thread while it makes them (an import hook asking
// for another of them) find that one not made yet, as start-up's lookups
// did; the making ends, and a later lookup finds it.
TEST(StandardModulesTest, ALookupDuringTheMakingFindsThemNotMadeYet) {
  if (made("python.builtins")) GTEST_SKIP() << made_here;
  in_child([] {
    const std::string set = statements(
        u"import sys\n"
        u"class Hook:\n"
        u"    seen = []\n"
        u"    def find_spec(self, name, path=None, target=None):\n"
        u"        if name == 'datetime' and not Hook.seen:\n"
        u"            try:\n"
        u"                Hook.seen.append(repr(python.typing))\n"
        u"            except Exception as error:\n"
        u"                Hook.seen.append(type(error).__name__)\n"
        u"        return None\n"
        u"sys.meta_path.insert(0, Hook())\n"
        u"sys.vesk_hook = Hook\n"
        u"return 'set'");
    if (set != "set") return fail(1, set);
    if (!find_module(String(u"python.sys"))) return fail(2, "python.sys not made");
    const std::string seen = expression(u"repr(__import__('sys').vesk_hook.seen)");
    if (seen.find("typing") != std::string::npos || seen == "[]") return fail(3, "inside the making: " + seen);
    if (expression(u"repr(python.typing is __import__('typing'))") != "True") return fail(4, "typing after");
    return 0;
  });
}

// A making whose import fails leaves that module to a later lookup, and no
// empty module in its place; the others are made.
TEST(StandardModulesTest, AModuleThatFailsToImportIsMadeByALaterLookup) {
  if (made("python.builtins")) GTEST_SKIP() << made_here;
  in_child([] {
    const std::string set = statements(
        u"import sys\n"
        u"class Refuse:\n"
        u"    on = True\n"
        u"    def find_spec(self, name, path=None, target=None):\n"
        u"        if Refuse.on and name in ('decimal', '_decimal', '_pydecimal'):\n"
        u"            raise ImportError('refused ' + name)\n"
        u"        return None\n"
        u"sys.meta_path.insert(0, Refuse())\n"
        u"sys.vesk_refuse = Refuse\n"
        u"return 'set'");
    if (set != "set") return fail(1, set);
    if (find_module(String(u"python.decimal"))) return fail(2, "made despite the failed import");
    if (!Error::cast(force(get_module("python.decimal")))) return fail(3, "an empty module in its place");
    if (!find_module(String(u"python.typing"))) return fail(4, "the others not made");
    const std::string refused = statements(u"try:\n    python.decimal\nexcept Exception as e:\n    return 'failed'\nreturn 'read'");
    if (refused != "failed") return fail(5, "python.decimal read: " + refused);
    if (expression(u"repr(setattr(__import__('sys').vesk_refuse, 'on', False))") != "None") return fail(6, "reset");
    const auto decimal = find_module(String(u"python.decimal"));
    if (!decimal) return fail(7, "not made by the later lookup");
    if (expression(u"repr(python.decimal.Decimal is __import__('decimal').Decimal)") != "True") return fail(8, "Decimal");
    return 0;
  });
}

}  // namespace
}  // namespace vesk::python
