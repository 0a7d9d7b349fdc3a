/*
 * Exercises object_value_boxed, which wraps a native value in a host object. Its hash is FNV-1a
 * over the wrapped value's bytes, and equality and ordering compare wrapped values of the same
 * boxed type. Assign accepts only another box of that type. Each native type gets one class
 * derived from the Boxed base, made once even when threads request it concurrently. The last case
 * checks that boxing, cloning and a failed assign leave the live-object count unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

namespace {

using boxed_pointer = object_value_boxed<int*>;

// Precondition: value holds a boxed_pointer, since the result of as<> is dereferenced without a
// check.
const boxed_pointer& unboxed(const Any& value) { return *value.as<boxed_pointer>(); }

}  // namespace

TEST(BoxedTest, Fnv1aMatchesPublishedVectors) {
  // Each case pairs an input text with its expected 64-bit hash.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(fnv1a(text.data(), text.size()), hash) << text;
}

TEST(BoxedTest, PointerHashesItsEightBytes) {
  int target = 0;
  int* pointer = &target;
  const Any box(new boxed_pointer(pointer));
  // The hash is computed over the pointer variable's own bytes, that is its address value, not
  // over the int it points to; the assert pins the eight-byte width this relies on.
  static_assert(sizeof(pointer) == 8);
  EXPECT_EQ(box.get()->hash_value(), fnv1a(&pointer, sizeof(pointer)));
  EXPECT_EQ(unboxed(box).raw(), pointer);
  EXPECT_EQ(boxed_pointer::unbox(box), pointer);
  // Unboxing a value that is not a box of this type gives a null pointer.
  EXPECT_FALSE(boxed_pointer::unbox(Integer(1)));
}

TEST(BoxedTest, EqualityOrderAndAssignment) {
  int values[2] = {0, 0};
  const Any first(new boxed_pointer(&values[0]));
  const Any same(new boxed_pointer(&values[0]));
  const Any second(new boxed_pointer(&values[1]));
  const Any other_type(new object_value_boxed<double>(1.5));

  EXPECT_TRUE(first.get()->equals(*same.get()));
  EXPECT_FALSE(first.get()->equals(*second.get()));
  EXPECT_FALSE(first.get()->equals(*other_type.get()));
  // compare orders boxes by their wrapped pointers: values[0] comes before values[1] in the array,
  // so first against second gives -1 and the reverse gives 1; a box of another type is never
  // equal.
  EXPECT_EQ(unboxed(first).compare(*same.get()), 0);
  EXPECT_EQ(unboxed(first).compare(*second.get()), -1);
  EXPECT_EQ(unboxed(second).compare(*first.get()), 1);
  EXPECT_NE(unboxed(first).compare(*other_type.get()), 0);

  // A successful assign returns None and replaces the wrapped pointer. Each mismatched value (a
  // box of double, an Integer, an empty Any) returns a "Types mismatch." error and leaves the
  // pointer as it was.
  EXPECT_TRUE(unboxed(first).assign(second).is_none());
  EXPECT_EQ(boxed_pointer::unbox(first), &values[1]);
  for (const Any& wrong : {other_type, Any(Integer(1)), Any()}) {
    const auto error = Error::cast(unboxed(first).assign(wrong));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().toUTF8(), "Types mismatch.");
  }
  EXPECT_EQ(boxed_pointer::unbox(first), &values[1]);

  // clone makes a distinct object that is equal in value; truth is false only for a null wrapped
  // pointer.
  const Any copy = unboxed(first).clone();
  EXPECT_FALSE(copy.same(first));
  EXPECT_TRUE(copy.get()->equals(*first.get()));
  EXPECT_TRUE(unboxed(first).truth());
  EXPECT_FALSE(unboxed(Any(new boxed_pointer(nullptr))).truth());
}

TEST(BoxedTest, OneClassPerNativeTypeUnderTheBoxedBase) {
  const Class_Generic cls = boxed_pointer::boxed_class();
  // The class name embeds typeid's name, which depends on the implementation, so the expected text
  // is built from typeid too.
  EXPECT_EQ(cls.name().toUTF8(), "Boxed<" + std::string(typeid(int*).name()) + ">");
  EXPECT_TRUE(cls.isDescendantOf(Boxed_Generic::getClass()));
  EXPECT_TRUE(raw_class_of(Any(new boxed_pointer(nullptr))).is(cls));
  EXPECT_TRUE(Boxed_Generic::getClassInstance(typeid(int*).name(), [] { return Any(); }).is(cls));
  EXPECT_FALSE(object_value_boxed<double>::boxed_class().is(cls));

  // create gives a box holding a value-initialized pointer, which is nullptr.
  const Any made = cls.create();
  ASSERT_TRUE(made.as<boxed_pointer>()) << display(made).toUTF8();
  EXPECT_EQ(boxed_pointer::unbox(made), nullptr);
}

TEST(BoxedTest, ConcurrentFirstRequestsShareOneClass) {
  constexpr int thread_count = 8;
  // All eight threads ask for the same key at once; each must receive the same class object, and
  // it must not be none.
  std::vector<Class_Generic> seen(thread_count);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = Boxed_Generic::getClassInstance("boxed_test_race", [] { return Any(new boxed_pointer()); });
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& cls : seen) EXPECT_TRUE(cls.is(seen[0]));
  EXPECT_FALSE(seen[0].is_none());
}

TEST(BoxedTest, BoxesDoNotLeak) {
  int target = 0;
  const auto exercise = [&target] {
    const Any box(new boxed_pointer(&target));
    const Any copy = unboxed(box).clone();
    EXPECT_TRUE(Error::cast(unboxed(box).assign(Integer(3))));
    EXPECT_TRUE(raw_class_of(copy).is(boxed_pointer::boxed_class()));
  };
  // The first run makes classes that stay alive afterwards, so only the second run is measured; it
  // must leave the live-object count unchanged.
  exercise();  // makes the classes involved, which live on
  const auto before = live_object_count();
  exercise();
  EXPECT_EQ(live_object_count(), before);
}
