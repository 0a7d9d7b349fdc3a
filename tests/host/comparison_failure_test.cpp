#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// The failure every Refusing instance answers its comparisons with.
const Error& refusal() {
  static const Error error(String(u"no comparison"));
  return error;
}

// Compares only by failing.
Class_Generic refusing_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Refusing")
          .add_entry(entry_methods,
                     method_builder_base("$__compare__")
                         .assign_func([](const Any& /*self*/, const Any& /*other*/) -> Any { return refusal(); })
                         .signature("other"),
                     method_builder_base("$__isSame__")
                         .assign_func([](const Any& /*self*/, const Any& /*other*/) -> Any { return refusal(); })
                         .signature("other"))
          .defclass_impl());
  return cls;
}

// Its equality runs a comparison of its own that fails, handles that
// failure itself, and answers true.
Class_Generic forgiving_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Forgiving")
          .add_entry(entry_methods,
                     method_builder_base("$__isSame__")
                         .assign_func([](const Any& /*self*/, const Any& /*other*/) -> Any {
                           try {
                             equal_objects(refusing_class().create(), refusing_class().create());
                           } catch (const comparison_error&) {
                             return Boolean(true);
                           }
                           return Boolean(false);
                         })
                         .signature("other"))
          .defclass_impl());
  return cls;
}

// What the operation gave: its answer, or the message it threw and whether
// it carried the very refusal.
template <class Operation>
std::string outcome_of(Operation&& operation) {
  try {
    return "answered " + std::to_string(operation());
  } catch (const comparison_error& e) {
    return std::string(e.failure().same(refusal()) ? "refused: " : "other failure: ") + e.what();
  }
}

TEST(ComparisonFailureTest, TheOutermostComparisonThrowsTheValuesOwnFailure) {
  const Any a = refusing_class().create();
  const Any b = refusing_class().create();
  const List_Generic left(Type::untyped(), {Integer(1), a});
  const List_Generic right(Type::untyped(), {Integer(1), b});
  const Tuple_Generic nested({String(u"x"), List_Generic(Type::untyped(), {a})});
  const Tuple_Generic other({String(u"x"), List_Generic(Type::untyped(), {b})});
  struct Case {
    const char* name;
    std::function<std::int64_t()> operation;
    const char* expected;
  };
  const Case cases[] = {
      {"order", [&] { return compare_objects(a, b); }, "refused: no comparison"},
      {"equality", [&] { return static_cast<std::int64_t>(equal_objects(a, b)); }, "refused: no comparison"},
      {"in lists", [&] { return compare_objects(left, right); }, "refused: no comparison"},
      {"in nested tuples", [&] { return static_cast<std::int64_t>(equal_objects(nested, other)); },
       "refused: no comparison"},
      // The same object needs no comparison; other items compare as before.
      {"itself", [&] { return compare_objects(a, a); }, "answered 0"},
      {"after a failure", [&] { return compare_objects(Integer(1), Integer(2)); }, "answered -1"},
      // A comparison run inside another one keeps its failure to itself.
      {"handled inside",
       [&] {
         return static_cast<std::int64_t>(equal_objects(forgiving_class().create(), forgiving_class().create()));
       },
       "answered 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.operation), c.expected) << c.name;
}

// Host operations that compare stop at the failure; invoked, they answer
// that very Error.
TEST(ComparisonFailureTest, OperationsThatCompareReportTheFailure) {
  const List_Generic list(Type::untyped(), {refusing_class().create()});
  const Any probe = refusing_class().create();
  EXPECT_EQ(outcome_of([&] { return list.impl().index_of(probe); }), "refused: no comparison");
  EXPECT_EQ(outcome_of([&] { return static_cast<std::int64_t>(list.impl().remove_one(probe)); }),
            "refused: no comparison");
  EXPECT_EQ(list.size(), 1U);

  const auto contains = I_Invokable_Generic::cast(list.boundMethod(method_ident_untyped::literal(String(u"contains"))));
  ASSERT_TRUE(contains);
  const Any answer = force(contains->invokeWith({probe}));
  EXPECT_TRUE(answer.same(refusal())) << display(answer).toUTF8();
}

}  // namespace
}  // namespace vesk
