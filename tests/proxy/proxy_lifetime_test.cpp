/*
 * Checks that making, using and dropping proxies over many kinds of Python object, across a
 * hundred thousand rounds, leaves behind no host objects, Python memory blocks or references.
 * use_every_kind_of_proxy converts each object, steps an iterable once or calls a callable with 1,
 * converts the proxy back to Python, and builds a host module from a module. The test confirms the
 * module's class and function, warms up for 1000 rounds, records reference counts and live totals,
 * then compares them after the long run.
 */
#include <gtest/gtest.h>

#include "callable/module_python.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::allocated_python_blocks;
using testing::python_run;

// One round of every kind of proxy: made, used a little, dropped.
void use_every_kind_of_proxy(const std::vector<py_ref>& objects) {
  for (const py_ref& object : objects) {
    Any proxy = from_python(object.get());
    if (auto iterable = I_Iterable_Generic::cast(proxy)) {
      // For the range iterator each step consumes an item; the range is large enough to last every
      // round.
      Any iterator = iterable->iter();
      if (auto stepper = I_Iterator_Generic::cast(iterator)) stepper->next();
    } else if (auto function = I_Invokable_Generic::cast(proxy)) {
      // The result, Error or not, is dropped, so failing calls are covered by the leak check too.
      function->invokeWith({Integer(1)});
    }
    py_ref back = py_ref::steal(to_python(proxy));
    if (PyModule_Check(object.get())) {
      const Any module = module_python_create(String(u"lifetime"), object.get());
      EXPECT_TRUE(Module::cast(module));
    }
  }
}

TEST(ProxyLifetimeTest, ManyProxiesLeaveNothingBehind) {
  gil_guard gil;
  // The module expression execs into a fresh ModuleType's namespace and yields the module; the
  // last one builds a class with a data attribute and a method.
  const char* expressions[] = {"{'a': 1}", "[1, 2]", "(1,)", "{1}", "frozenset({1})", "iter(range(1000000000))",
                               "lambda x: x", "object()",
                               // A small module with a class, a function and a constant.
                               "(lambda m: (exec('class Order: pass\\ndef total(x): return x\\nRATE = 1', vars(m)), m)[1])"
                               "(__import__('types').ModuleType('orders'))",
                               "int", "dict", "ValueError",
                               "type('T', (), {'x': 1, 'f': lambda self: 1})"};
  std::vector<py_ref> objects;
  for (const char* expression : expressions) {
    objects.push_back(python_run((std::string("value = ") + expression).c_str(), "value"));
    ASSERT_TRUE(objects.back()) << expression;
  }
  for (const py_ref& object : objects) {
    if (!PyModule_Check(object.get())) continue;
    auto module = Module::cast(module_python_create(String(u"orders"), object.get()));
    ASSERT_TRUE(module);
    // RATE is neither a class nor a function, so only Order and total count.
    EXPECT_EQ(module->classes().pairs().size(), 1U);
    EXPECT_EQ(module->functions().pairs().size(), 1U);
  }
  // Caches and free lists settle; a type reached once stays with its class,
  // and a module's classes keep the first module made for them.
  for (int i = 0; i < 1000; ++i) use_every_kind_of_proxy(objects);
  std::vector<Py_ssize_t> counts;
  counts.reserve(objects.size());
  for (const py_ref& object : objects) counts.push_back(Py_REFCNT(object.get()));
  const std::int64_t live_before = live_object_count();
  const std::int64_t blocks_before = allocated_python_blocks();
  for (int i = 0; i < 100000; ++i) use_every_kind_of_proxy(objects);
  // Small slack allows for caches; growth that tracked the round count would far exceed 16 objects
  // or 200 blocks.
  EXPECT_LE(live_object_count() - live_before, 16);
  EXPECT_LE(allocated_python_blocks() - blocks_before, 200);
  // Each object's reference count must be back exactly where it stood after warm-up.
  for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(Py_REFCNT(objects[i].get()), counts[i]) << expressions[i];
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
