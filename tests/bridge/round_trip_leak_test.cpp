// Round trips of every kind of value leave nothing behind: after warm-up
// batches, batches of round trips keep Python's allocated blocks and the
// live host objects flat.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::allocated_python_blocks;
using testing::python_run;

Class_Generic leak_probe_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("LeakProbe").add_entry(entry_module, "leaks").defclass_impl());
  return cls;
}

Class_Generic leak_error_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("LeakError").add_entry(entry_bases, Error::getClass()).defclass_impl());
  return cls;
}

struct counts {
  std::int64_t blocks;
  std::int64_t objects;
};

counts measure() { return {allocated_python_blocks(), live_object_count()}; }

// Warm-up batches let caches and free lists settle; then every measured
// batch must leave the counts where they were, give or take a few blocks.
void expect_flat(const std::string& kind, const std::function<void()>& round_trip) {
  constexpr int warm_up = 3;
  constexpr int measured = 5;
  constexpr int batch = 10'000;
  for (int i = 0; i < warm_up * batch; ++i) round_trip();
  const counts start = measure();
  counts before = start;
  for (int b = 0; b < measured; ++b) {
    for (int i = 0; i < batch; ++i) round_trip();
    const counts after = measure();
    EXPECT_LE(after.blocks - before.blocks, 5) << kind << ", batch " << b;
    EXPECT_LE(after.objects - before.objects, 0) << kind << ", batch " << b;
    before = after;
  }
  EXPECT_LE(before.blocks - start.blocks, 5) << kind;
  EXPECT_FALSE(PyErr_Occurred()) << kind;
}

TEST(RoundTripLeakTest, PythonValuesThroughTheHostAndBack) {
  gil_guard gil;
  const char* expressions[] = {
      "None", "True", "7", "2 ** 62", "2.5", "'ascii'", "'n\\u00e9\\u4e2d'", "'lone \\udc80'",
      "b'bytes'", "bytearray(b'ba')", "[1, 'a']", "(1, 'a')", "{'k': 1}", "{1, 2}",
      "__import__('datetime').date(2020, 1, 2)", "__import__('datetime').time(1, 2, 3)",
      "__import__('datetime').datetime(2020, 1, 2, 3, 4)", "__import__('decimal').Decimal('1.10')",
      "iter([1])", "lambda x: x", "object()", "int", "ValueError", "type('T', (), {})",
      "__import__('json')", "ValueError('bad')"};
  for (const char* expression : expressions) {
    py_ref value = python_run((std::string("value = ") + expression).c_str(), "value");
    ASSERT_TRUE(value) << expression;
    expect_flat(expression, [&] {
      const Any host = from_python(value.get());
      py_ref back = py_ref::steal(to_python(host));
      if (!back) PyErr_Clear();
    });
  }
}

TEST(RoundTripLeakTest, HostValuesThroughPythonAndBack) {
  gil_guard gil;
  List_Generic list;
  list.append(Integer(1));
  HashMap_Generic map(Type::of(String::getClass()), Type::untyped());
  map.put(String(u"k"), Integer(1));
  const std::vector<std::pair<std::string, Any>> values = {
      {"List", list},
      {"HashMap", map},
      {"Tuple", Tuple_Generic({Integer(1), String(u"t")})},
      {"instance", leak_probe_class().create()},
      {"class", leak_probe_class()},
      {"Error", Error(String(u"host error"))},
      {"Error of a class", Error::ofClass(leak_error_class(), String(u"classed"))},
      {"function", make_function(String(u"f"), Signature(Type::untyped(), {}), [](std::span<const Any>) { return Any(); })},
  };
  for (const auto& [kind, value] : values) {
    expect_flat(kind, [&] {
      py_ref python = py_ref::steal(to_python(value));
      if (!python) {
        // An Error becomes a raised exception; fetching it is its way back,
        // as the very Error where the exception can carry it.
        const Any back = fetch_python_error();
        const auto error = Error::cast(back);
        ASSERT_TRUE(error) << kind;
        EXPECT_EQ(error->message().toUTF8(), Error::cast(value)->message().toUTF8()) << kind;
        if (kind == "Error of a class") {
          EXPECT_TRUE(back.same(value));
        }
        return;
      }
      const Any back = from_python(python.get());
    });
  }
}

TEST(RoundTripLeakTest, FailingSlotsLeaveNothingBehind) {
  // Each error path of a slot: a missing member, a call with a wrong
  // argument, a failing item lookup, a host error raised through Python.
  const Any locals = testing::variables({{u"l", List_Generic()}, {u"m", HashMap_Generic()}});
  gil_guard gil;
  for (const char16_t* code : {u"l.missing", u"l.append(1, 2)", u"m['absent']", u"l[5]"}) {
    expect_flat(String(code).toUTF8(), [&] {
      const Any result = evaluate_expr(String(code), locals, None());
      EXPECT_TRUE(Error::cast(result));
    });
  }
}

}  // namespace
}  // namespace vesk::python
