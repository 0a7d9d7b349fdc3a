// Python types as host classes under stress: Python code that changes a
// class while it is converted, classes that reach thousands of others,
// classes made and dropped in a loop, several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "language/module_catalogue.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_proxy.hpp"
#include "proxy/python_type_class.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::python_run;
using testing::run_forked;
using testing::text_of;
using testing::variables;

Any run(const std::string& code, const HashMap_Generic& locals = testing::variables({})) {
  return force(evaluate(String::fromUTF8(code), locals, None(), None()));
}

Any property_value(const Class_Generic& cls, const char* name) {
  auto property = cls.definedProperty(property_ident_untyped::literal(name));
  if (!property) return Error(String(u"<no property>"));
  return force(property->get(cls));
}

std::string parent_names(const Class_Generic& cls) {
  std::string names;
  for (const Class_Generic& parent : cls.parents()) names += (names.empty() ? "" : ",") + parent.name().toUTF8();
  return names;
}

// A metaclass hook replaces __bases__ (and frees the old tuple) while the
// class's bases are converted; the class gets the bases it has by the end.
TEST(PythonTypeClassHazardTest, BasesReplacedDuringConversion) {
  const auto outcome = run_forked(
      [] {
        const Any converted = run(
            "fired = []\n"
            "class M(type):\n"
            "    def __getattribute__(cls, name):\n"
            "        if type.__getattribute__(cls, '__name__') == 'B' and not fired:\n"
            "            fired.append(name); C.__bases__ = (Y,)\n"
            "        return type.__getattribute__(cls, name)\n"
            "class B(metaclass=M): pass\n"
            "class Y(metaclass=M):\n"
            "    def y(self): return 'y'\n"
            "Zs = [M('Z%d' % i, (), {}) for i in range(25)]\n"
            "C = M('C', (B, *Zs), {})\n"
            "vesk.List().append(C)\n"
            "return (C, bool(fired))\n");
        auto pair = I_Sequence_Generic::cast(converted);
        if (!pair) return 2;
        auto cls = Class_Generic::cast(force(pair->at(0)));
        if (!cls || display(force(pair->at(1))) != u"true") return 3;
        if (parent_names(*cls) != "Y") return 4;
        return cls->definedMethod(method_ident_untyped::literal("y")) ? 0 : 5;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
}

// Chains of classes far longer than the native stack allows one nested
// conversion per class: through class attributes, through tuples held by
// class attributes, and an inheritance chain converted on a thread with a
// small stack. Each ends, with the classes it can convert.
TEST(PythonTypeClassHazardTest, LongChainsOfClassesEnd) {
  struct row {
    const char* name;
    const char* code;     // returns a class
    const char* expected;  // what check() reports
  };
  const row rows[] = {
      {"attributes",
       "ks = [type('K%d' % i, (), {}) for i in range(20000)]\n"
       "for a, b in zip(ks, ks[1:]):\n"
       "    a.nxt = b\n"
       "vesk.List().append(ks[0])\n"
       "return ks[0]\n",
       "K0 K1 K2"},
      {"tuples",
       "ks = [type('T%d' % i, (), {}) for i in range(20000)]\n"
       "for a, b in zip(ks, ks[1:]):\n"
       "    a.nxt = (b,)\n"
       "vesk.List().append(ks[0])\n"
       "return ks[0]\n",
       "T0"},
      {"bases on a small stack",
       "import threading\n"
       "C = object\n"
       "for i in range(500):\n"
       "    C = type('L%d' % i, (C,), {'m%d' % i: lambda self: 0})\n"
       "out = []\n"
       "def convert():\n"
       "    held = vesk.List()\n"
       "    held.append(C)\n"
       "    out.append(held)\n"
       "threading.stack_size(256 * 1024)\n"
       "t = threading.Thread(target=convert)\n"
       "t.start()\n"
       "t.join()\n"
       "threading.stack_size(0)\n"
       "return out[0][0]\n",
       "L499 500 L0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto outcome = run_forked(
        [&] {
          const Any result = run(r.code);
          auto cls = Class_Generic::cast(result);
          if (!cls) return 2;
          std::string seen = cls->name().toUTF8();
          if (std::string(r.name) == "attributes") {
            // Each link is read when asked for.
            Class_Generic at = *cls;
            for (int i = 0; i < 2; ++i) {
              auto next = Class_Generic::cast(property_value(at, "nxt"));
              if (!next) return 3;
              at = *next;
              seen += " " + at.name().toUTF8();
            }
          } else if (std::string(r.name) == "bases on a small stack") {
            std::size_t methods = 0;
            for (const auto& [ident, entry] : cls->methods()) {
              if (ident.name().startsWith(u"m")) ++methods;
            }
            const auto& first = cls->methods().at(method_ident_untyped::literal("m0"));
            seen += " " + std::to_string(methods) + " " + first.owner->self().name().toUTF8();
          }
          return seen == r.expected ? 0 : 6;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, 0);
  }
}

// A class that the host no longer holds goes, and its type with it once
// Python lets go; while the host holds a class, the type keeps that class.
TEST(PythonTypeClassHazardTest, ClassesLiveWhileTheHostHoldsThem) {
  const Any outcome = run(
      "import gc, weakref\n"
      "held = vesk.List()\n"
      "refs = []\n"
      "for i in range(200):\n"
      "    class Local:\n"
      "        payload = 'x' * 10000\n"
      "        def m(self): return 1\n"
      "    refs.append(weakref.ref(Local))\n"
      "    held.append(Local)\n"
      "    held.clear()\n"
      "del Local\n"
      "gc.collect()\n"
      "return sum(r() is not None for r in refs)\n");
  EXPECT_EQ(display(outcome), u"0");

  gil_guard gil;
  py_ref kept = python_run("class Kept:\n    def m(self): return 1\n", "Kept");
  const Any first = from_python(kept.get());
  EXPECT_TRUE(first.same(from_python(kept.get())));
  EXPECT_TRUE(first.same(run("return T", variables({{u"T", first}}))));
  // A subclass holds its base's class as its parent: still the one.
  py_ref sub = python_run("class Kept:\n    pass\nclass Sub(Kept):\n    pass\n", "Sub");
  auto sub_class = Class_Generic::cast(from_python(sub.get()));
  ASSERT_TRUE(sub_class);
  py_ref base = py_ref::steal(PyObject_GetAttrString(sub.get(), "__base__"));
  EXPECT_TRUE(sub_class->parents().at(0).same(from_python(base.get())));
}

// Inherited members come in method resolution order, and the class's own
// attribute wins over an inherited one of the same name, method or not.
TEST(PythonTypeClassHazardTest, InheritedMembersFollowTheResolutionOrder) {
  const Any pair = run(
      "import collections\n"
      "class A:\n"
      "    def m(self): return 'A'\n"
      "    def only_a(self): return 'a'\n"
      "class B(A): pass\n"
      "class C(A):\n"
      "    def m(self): return 'C'\n"
      "class D(B, C): pass\n"
      "return (D, collections.namedtuple('NT', 'index count'))\n");
  auto items = I_Sequence_Generic::cast(pair);
  ASSERT_TRUE(items) << display(pair).toUTF8();
  auto d = Class_Generic::cast(force(items->at(0)));
  auto nt = Class_Generic::cast(force(items->at(1)));
  ASSERT_TRUE(d && nt);
  auto m = d->definedMethod(method_ident_untyped::literal("m"));
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(m->invokeWith({d->create()})), "C");
  EXPECT_EQ(d->methods().at(method_ident_untyped::literal("m")).owner->self().name(), u"C");
  EXPECT_EQ(d->methods().at(method_ident_untyped::literal("only_a")).owner->self().name(), u"A");
  EXPECT_EQ(parent_names(*d), "B,C");

  for (const char* field : {"index", "count"}) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(nt->methods().contains(method_ident_untyped::literal(field)));
    auto property = nt->definedProperty(property_ident_untyped::literal(field));
    ASSERT_TRUE(property);
    EXPECT_EQ(display(property->get(nt->create({Integer(7), Integer(8)}))),
              std::string(field) == "index" ? u"7" : u"8");
  }
}

std::string declaring_module(const char* expression) {
  const Any value = testing::host_value_of(expression);
  auto cls = Class_Generic::cast(value);
  if (!cls) return "<not a class: " + display(value).toUTF8() + ">";
  auto module = Module::cast(cls->declaring_context());
  return module ? module->name().toUTF8() : "<none>";
}

// A class belongs to the module named by its __module__ once that module
// is a host module, not to the first host module that imports it.
TEST(PythonTypeClassHazardTest, ClassesBelongToTheModuleThatDefinesThem) {
  EXPECT_EQ(declaring_module("__import__('types').FunctionType"), "python.builtins");
  EXPECT_EQ(declaring_module("__import__('collections').OrderedDict"), "python.collections");
  const std::string before = declaring_module("__import__('abc').ABCMeta");
  EXPECT_TRUE(before == "<none>" || before == "python.abc") << before;
  {
    gil_guard gil;
    ASSERT_TRUE(Module::cast(python_load_module(String(u"abc"), String(u"python.abc"), false)));
  }
  EXPECT_EQ(declaring_module("__import__('abc').ABCMeta"), "python.abc");
}

// Names reach Python whole: a NUL inside a name does not cut it short.
TEST(PythonTypeClassHazardTest, AttributeNamesWithNulAreWhole) {
  const Any converted = run(
      "class D:\n"
      "    @property\n"
      "    def p(self): return 0\n"
      "C = type('C', (), {'a': [1], 'a\\x00b': [2], 's': D.p, 's\\x00t': property(lambda self: 'st')})\n"
      "return C\n");
  auto cls = Class_Generic::cast(converted);
  ASSERT_TRUE(cls) << display(converted).toUTF8();
  EXPECT_EQ(display(property_value(*cls, "a")), u"[1]");
  const auto with_nul = cls->definedProperty(property_ident_untyped::literal(String(std::u16string(u"a\0b", 3))));
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(display(force(with_nul->get(*cls))), u"[2]");
}

// Two threads converting fresh related types at once: each type gets one
// class, and classes built meanwhile refer to that one.
TEST(PythonTypeClassHazardTest, ThreadsBuildOneClassPerType) {
  constexpr int rounds = 30;
  std::vector<py_ref> types;
  {
    gil_guard gil;
    for (int i = 0; i < rounds; ++i) {
      py_ref type = python_run(
          "import time\n"
          "class Pause:\n"
          "    def __get__(self, obj, owner):\n"
          "        time.sleep(0.0005)\n"
          "        return 1\n"
          "class Base:\n"
          "    a = Pause()\n"
          "    def inherited(self): pass\n"
          "class Slow(Base):\n"
          "    b = Pause()\n"
          "    def f(self) -> Base: pass\n"
          "    class Inner:\n"
          "        c = Pause()\n"
          "Slow.Inner.outer = Slow\n",
          "Slow");
      ASSERT_TRUE(type);
      types.push_back(std::move(type));
    }
  }
  std::vector<Any> first(rounds);
  std::vector<Any> second(rounds);
  std::atomic<int> ready{0};
  auto convert_all = [&](std::vector<Any>& out, bool base_first) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < rounds; ++i) {
      if (base_first) {
        gil_guard gil;
        py_ref base = py_ref::steal(PyObject_GetAttrString(types[i].get(), "__base__"));
        (void)from_python(base.get());
      }
      out[i] = from_python(types[i].get());
    }
  };
  std::thread one(convert_all, std::ref(first), false);
  std::thread two(convert_all, std::ref(second), true);
  one.join();
  two.join();
  gil_guard gil;
  for (int i = 0; i < rounds; ++i) {
    auto cls = Class_Generic::cast(first[i]);
    ASSERT_TRUE(cls) << i << " " << display(first[i]).toUTF8();
    EXPECT_TRUE(first[i].same(second[i])) << i;
    py_ref base = py_ref::steal(PyObject_GetAttrString(types[i].get(), "__base__"));
    const Any base_class = from_python(base.get());
    EXPECT_TRUE(cls->parents().at(0).same(base_class)) << i;
    EXPECT_TRUE(cls->methods().contains(method_ident_untyped::literal("inherited"))) << i;
    // The nested class refers to the very class of its outer type.
    auto inner = Class_Generic::cast(property_value(*cls, "Inner"));
    ASSERT_TRUE(inner) << i;
    EXPECT_TRUE(property_value(*inner, "outer").same(*cls)) << i;
  }
}

// A thread started while a class is built, converting that class, is told
// at once instead of waiting for a build that waits for it.
TEST(PythonTypeClassHazardTest, AThreadJoinedDuringABuildDoesNotWaitForIt) {
  const auto outcome = run_forked(
      [] {
        const Any result = run(
            "import threading\n"
            "seen = []\n"
            "class Joiner:\n"
            "    def __get__(self, obj, owner):\n"
            "        if not seen:\n"
            "            def convert():\n"
            "                try:\n"
            "                    vesk.List().append(owner)\n"
            "                    seen.append('converted')\n"
            "                except Exception as e:\n"
            "                    seen.append(str(e))\n"
            "            t = threading.Thread(target=convert)\n"
            "            t.start()\n"
            "            t.join()\n"
            "        return 1\n"
            "class Built:\n"
            "    j = Joiner()\n"
            "vesk.List().append(Built)\n"
            "return seen[0]\n");
        return text_of(result) == "The class Built is being built on another thread." ? 0 : 2;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
}

// A thread started while a class is built, converting a subclass of it, is
// told so too; the subclass's class is never made without that parent.
TEST(PythonTypeClassHazardTest, ASubclassConvertedByAJoinedThreadKeepsItsParent) {
  const auto outcome = run_forked(
      [] {
        const Any result = run(
            "import threading\n"
            "seen = []\n"
            "kept = vesk.List()\n"
            "class Joiner:\n"
            "    def __get__(self, obj, owner):\n"
            "        if not seen:\n"
            "            def convert():\n"
            "                try:\n"
            "                    kept.append(Sub)\n"
            "                    seen.append('converted')\n"
            "                except Exception as e:\n"
            "                    seen.append(str(e))\n"
            "            t = threading.Thread(target=convert)\n"
            "            t.start()\n"
            "            t.join()\n"
            "        return 1\n"
            "class Built:\n"
            "    j = Joiner()\n"
            "    def inherited(self): pass\n"
            "class Sub(Built): pass\n"
            "vesk.List().append(Built)\n"
            "out = vesk.List()\n"
            "for item in (seen[0], Sub, Built):\n"
            "    out.append(item)\n"
            "return out\n");
        auto items = List_Generic::cast(result);
        if (!items || items->impl().copy_items().size() != 3) return 2;
        const auto values = items->impl().copy_items();
        if (text_of(values[0]) != "The class Built is being built on another thread.") return 3;
        auto sub = Class_Generic::cast(values[1]);
        if (!sub || sub->parents().empty() || !sub->parents().at(0).same(values[2])) return 4;
        return sub->methods().contains(method_ident_untyped::literal("inherited")) ? 0 : 5;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace vesk::python
