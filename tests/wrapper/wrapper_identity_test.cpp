// One Python wrapper per live host object: the same wrapper while it lives,
// a fresh one after it died, one for all threads, and no growth.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/python_test_support.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

using testing::allocated_python_blocks;
using testing::text_of;
using testing::variables;

Class_Generic identity_probe_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("IdentityProbe").add_entry(entry_module, "identity.probes").defclass_impl());
  return cls;
}

std::vector<Any> values_with_identity() {
  return {identity_probe_class().create(),
          List_Generic(Type::untyped(), {Integer(1)}),
          HashMap_Generic(),
          HashSet_Generic(),
          *find_module(String(u"vesk")),
          get_logger(),
          make_function(String(u"f"), Signature(Type::none(), {}), [](std::span<const Any>) { return Any(); })};
}

TEST(WrapperIdentityTest, SameWrapperWhileItLives) {
  gil_guard gil;
  for (const Any& value : values_with_identity()) {
    SCOPED_TRACE(display(value).toUTF8());
    py_ref first = py_ref::steal(to_python(value));
    ASSERT_TRUE(first);
    py_ref second = py_ref::steal(to_python(value));
    EXPECT_EQ(first.get(), second.get());
  }
  // Python code sees it too, through every route a value takes.
  const Any locals = variables({{u"probe", identity_probe_class().create()}});
  EXPECT_EQ(text_of(evaluate(String(u"same = vesk.python.evaluate_expr('m is vesk', {'m': vesk})\n"
                                    u"return f'{same} {vesk.get_logger() is vesk.get_logger()} "
                                    u"{vesk.python.evaluate_expr(\"p\", {\"p\": probe}) is probe}'"),
                             locals, None(), None())),
            "True True True");
}

// Scalars become Python values of their own, not wrappers.
TEST(WrapperIdentityTest, ScalarsAreNotWrapped) {
  gil_guard gil;
  py_ref number = py_ref::steal(to_python(Integer(1234567)));
  py_ref text = py_ref::steal(to_python(String(u"text")));
  EXPECT_TRUE(PyLong_CheckExact(number.get()));
  EXPECT_TRUE(PyUnicode_CheckExact(text.get()));
}

// The record keeps nothing alive, and a wrapper made after the old one died
// holds the current object, even where a new object has the old address.
TEST(WrapperIdentityTest, ADeadWrapperLeavesTheRecord) {
  gil_guard gil;
  const auto wrap_a_list = [] {
    List_Generic list(Type::untyped(), {});
    py_ref wrapper = py_ref::steal(to_python(list));
    ASSERT_TRUE(wrapper);
  };
  wrap_a_list();  // makes the list class and its wrapper type, which stay
  const std::int64_t before = live_object_count();
  wrap_a_list();
  EXPECT_EQ(live_object_count(), before);
  const Any kept = identity_probe_class().create();
  py_ref first = py_ref::steal(to_python(kept));
  first = py_ref();
  py_ref again = py_ref::steal(to_python(kept));
  ASSERT_TRUE(again);
  EXPECT_TRUE(vesk_object_payload(again.get())->same(kept));
  for (int i = 0; i < 1000; ++i) {
    const Any fresh = identity_probe_class().create();
    py_ref wrapper = py_ref::steal(to_python(fresh));
    ASSERT_TRUE(wrapper && vesk_object_payload(wrapper.get())->same(fresh)) << "round " << i;
  }
}

// Host threads converting the same values at once all get one wrapper, also
// while the first conversion builds the value's wrapper type (which runs
// Python code and may let the interpreter lock go).
TEST(WrapperIdentityTest, ConcurrentConversionsGiveOneWrapper) {
  constexpr int thread_count = 4;
  constexpr int rounds = 200;
  for (int round = 0; round < 20; ++round) {
    const Class_Generic cls = *Class_Generic::cast(
        class_builder_base("RacedProbe").add_entry(entry_module, "identity.races").defclass_impl());
    const Any value = cls.create();
    std::vector<std::vector<PyObject*>> seen(thread_count);
    {
      gil_guard gil;
      gil_release released;
      std::vector<std::thread> threads;
      for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&value, &out = seen[t]] {
          for (int i = 0; i < rounds; ++i) out.push_back(to_python(value));
        });
      }
      for (std::thread& thread : threads) thread.join();
    }
    gil_guard gil;
    PyObject* first = seen[0][0];
    ASSERT_TRUE(first);
    for (const auto& objects : seen) {
      for (PyObject* object : objects) {
        EXPECT_EQ(object, first) << "round " << round;
        Py_XDECREF(object);
      }
    }
  }
}

// 100,000 conversions, of one value again and again and of fresh values,
// leave Python's allocated blocks and the live host objects flat.
TEST(WrapperIdentityTest, ConversionsLeaveNothingBehind) {
  gil_guard gil;
  const Any kept = identity_probe_class().create();
  py_ref held = py_ref::steal(to_python(kept));
  const auto convert = [&kept](int i) {
    const Any value = i % 2 == 0 ? kept : identity_probe_class().create();
    py_ref wrapper = py_ref::steal(to_python(value));
    py_ref again = py_ref::steal(to_python(value));
    ASSERT_EQ(wrapper.get(), again.get());
  };
  constexpr int batch = 10'000;
  for (int i = 0; i < batch; ++i) convert(i);
  const std::int64_t blocks = allocated_python_blocks();
  const std::int64_t objects = live_object_count();
  for (int i = 0; i < 10 * batch; ++i) convert(i);
  EXPECT_LE(allocated_python_blocks() - blocks, 5);
  EXPECT_LE(live_object_count() - objects, 0);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
