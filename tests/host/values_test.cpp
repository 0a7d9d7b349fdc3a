/*
 * Checks the built-in values other than text: the empty handle as None, Undefined, the two Boolean
 * objects, Integer and Float with exact mixed comparison and matching hashes, Float's text,
 * ByteArray escaping and value semantics, the built-in classes, and the release of temporaries.
 * Orderings go through the order helper, and equality and hashes are read the same way through
 * get() on each handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Calls compare_value on the object behind a with the one behind b, so the result is from a's
// side; a swapped call must give the mirrored ordering.
std::partial_ordering order(const Any& a, const Any& b) { return a.get()->compare_value(*b.get()); }

TEST(ValuesNone, NoneAndUndefinedAreDistinct) {
  // An empty Any counts as None, while Undefined is a value object of its own and not None.
  EXPECT_TRUE(None::cast(Any()));
  EXPECT_FALSE(None::cast(Undefined()));
  EXPECT_FALSE(None::cast(Boolean(false)));

  const Undefined undefined;
  EXPECT_FALSE(undefined.is_none());
  EXPECT_EQ(undefined.type(), ObjectType::Undefined);
  // Each Undefined() refers to one shared object.
  EXPECT_TRUE(undefined.same(Undefined()));
  EXPECT_TRUE(Undefined::cast(undefined));
  EXPECT_FALSE(Undefined::cast(Any()));  // the empty handle reports the same kind
}

TEST(ValuesBoolean, TruthIsIdentityWithTheTrueObject) {
  // true and false are each one shared object, so truth is checked by identity.
  EXPECT_TRUE(Boolean(true).same(Boolean::trueValue()));
  EXPECT_TRUE(Boolean(false).same(Boolean::falseValue()));
  EXPECT_FALSE(Boolean(true).same(Boolean(false)));
  EXPECT_TRUE(Boolean(true).value());
  EXPECT_FALSE(Boolean(false).value());
  EXPECT_TRUE(Boolean::cast(Boolean(false)));
  EXPECT_FALSE(Boolean::cast(Integer(1)));

  // false orders before true, but a Boolean is unordered against an Integer, so true is not
  // treated as 1.
  EXPECT_EQ(order(Boolean(false), Boolean(true)), std::partial_ordering::less);
  EXPECT_EQ(order(Boolean(true), Integer(1)), std::partial_ordering::unordered);
  EXPECT_EQ(Boolean(true).get()->display_text(), u"true");
  EXPECT_EQ(Boolean(false).get()->display_text(), u"false");
}

TEST(ValuesInteger, ValuesSurviveAroundTheSharedRange) {
  // Values on both sides of -5 and 256, plus the int64 extremes, must keep their value and their
  // decimal text.
  for (const std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-6}, std::int64_t{-5},
                                   std::int64_t{0}, std::int64_t{256}, std::int64_t{257},
                                   std::numeric_limits<std::int64_t>::max()}) {
    const Integer integer(value);
    EXPECT_EQ(integer.value(), value);
    EXPECT_EQ(integer.toString().toUTF8(), std::to_string(value));
  }
  // Integer 1 and Float 1.0 stay distinct types for cast even though they compare equal.
  EXPECT_FALSE(Integer::cast(Float(1.0)));
  EXPECT_FALSE(Float::cast(Integer(1)));
}

TEST(ValuesNumbers, IntegerAndFloatCompareExactly) {
  struct compare_case {
    std::int64_t integer;
    double number;
    std::partial_ordering expected;
  };
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Comparison is exact, not through a double: 2^53 + 1 would round to the double 2^53 and look
  // equal, yet is greater; int64 max is 2^63 - 1, which rounds to 2^63 as a double, yet orders
  // less. -1e19 lies below int64 min, so min is greater.
  const std::vector<compare_case> cases = {
      {3, 3.0, std::partial_ordering::equivalent},
      {3, 3.5, std::partial_ordering::less},
      {-3, -3.5, std::partial_ordering::greater},
      {0, -0.0, std::partial_ordering::equivalent},
      {0, -0.5, std::partial_ordering::greater},
      {(std::int64_t{1} << 53) + 1, 9007199254740992.0, std::partial_ordering::greater},  // 2^53 + 1 vs 2^53
      {max, 9223372036854775808.0, std::partial_ordering::less},  // the double is 2^63, just past the range
      {min, -9223372036854775808.0, std::partial_ordering::equivalent},
      {min, -1e19, std::partial_ordering::greater},
      {max, inf_value, std::partial_ordering::less},
      {min, -inf_value, std::partial_ordering::greater},
      {0, nan_value, std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(Integer(c.integer), Float(c.number)), c.expected) << c.integer << " vs " << c.number;
    // Swapping sides must mirror the result: 0 <=> less is greater and the reverse, while
    // equivalent and unordered stay as they are.
    EXPECT_EQ(order(Float(c.number), Integer(c.integer)), 0 <=> c.expected) << c.number << " vs " << c.integer;
    // equals holds exactly where the ordering is equivalent, so NaN equals no integer.
    EXPECT_EQ(Integer(c.integer).get()->equals(*Float(c.number).get()), c.expected == 0);
  }
  // NaN is unordered even with itself.
  EXPECT_EQ(order(Float(nan_value), Float(nan_value)), std::partial_ordering::unordered);
  EXPECT_EQ(order(Integer(2), Integer(10)), std::partial_ordering::less);
  EXPECT_EQ(order(Integer(2), String(u"2")), std::partial_ordering::unordered);
}

TEST(ValuesNumbers, EqualNumbersHashAlike) {
  // Numbers that compare equal across types hash alike, and so do 0.0 and -0.0, as equality with a
  // shared hash requires.
  EXPECT_EQ(Integer(3).get()->hash_value(), Float(3.0).get()->hash_value());
  EXPECT_EQ(Integer(-1000000).get()->hash_value(), Float(-1e6).get()->hash_value());
  EXPECT_EQ(Float(0.0).get()->hash_value(), Float(-0.0).get()->hash_value());
  EXPECT_EQ(Float(2.5).get()->hash_value(), Float(2.5).get()->hash_value());
  EXPECT_NE(Integer(1).get()->hash_value(), Integer(2).get()->hash_value());
  EXPECT_TRUE(Integer(7).get()->is_immutable());
  EXPECT_TRUE(Float(7).get()->is_immutable());
}

TEST(ValuesFloat, TextIsShortestRoundTrip) {
  // Integral floats keep a .0 suffix even when written in full, like 1e15; exponents carry a sign
  // and at least two digits, like 1e+100 and 1e-05; infinities and NaN print as inf, -inf and nan,
  // and -0.0 keeps its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"},          {2.5, "2.5"},   {-0.0, "-0.0"},        {0.1, "0.1"},
      {1e100, "1e+100"},     {1e-05, "1e-05"}, {1e15, "1000000000000000.0"}, {inf_value, "inf"},
      {-inf_value, "-inf"},  {nan_value, "nan"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(Float(number).toString().toUTF8(), text);
    // display_text gives the same text as toString for a Float.
    EXPECT_EQ(Float(number).get()->display_text(), utf8_to_utf16(text));
  }
}

TEST(ValuesByteArray, TextEscapesWhatIsNotPrintable) {
  // Printable ASCII stays; a backslash is doubled and a single quote escaped while a double quote
  // is not; tab, newline and return use letter escapes, and other control bytes plus each byte
  // from 0x7f up become \x with two lowercase hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc XYZ~", "abc XYZ~"},
      {"back\\slash", "back\\\\slash"},
      {"it's \"quoted\"", "it\\'s \"quoted\""},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "\\x00\\x1f\\x7f\\x80\\xff"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteArray(bytes).toString().toUTF8(), text) << text;
  // display_text wraps the escaped text in b'...'.
  EXPECT_EQ(ByteArray("a'b").get()->display_text(), u"b'a\\'b'");
}

TEST(ValuesByteArray, ValueSemantics) {
  // fromString encodes the text as UTF-8, and the pointer constructor copies exactly the count
  // given, here 2 of 3 bytes.
  EXPECT_EQ(ByteArray::fromString(String(u"\u00e9")).bytes(), "\xc3\xa9");
  EXPECT_EQ(ByteArray(static_cast<const void*>("abc"), 2).bytes(), "ab");
  EXPECT_TRUE(ByteArray().isEmpty());
  EXPECT_TRUE(ByteArray("xy").get()->equals(*ByteArray("xy").get()));
  EXPECT_EQ(ByteArray("xy").get()->hash_value(), ByteArray("xy").get()->hash_value());
  // A ByteArray is not equal to a String with the same letters.
  EXPECT_FALSE(ByteArray("xy").get()->equals(*String(u"xy").get()));
  // Bytes order unsigned: 0x80 comes after every ASCII byte.
  EXPECT_EQ(order(ByteArray("\x80"), ByteArray("z")), std::partial_ordering::greater);
  // A proper prefix orders before the longer array.
  EXPECT_EQ(order(ByteArray("ab"), ByteArray("abc")), std::partial_ordering::less);
}

TEST(ValuesClasses, EachValueReportsItsBuiltinClass) {
  const std::vector<std::pair<Any, std::u16string>> cases = {
      {Boolean(true), u"Boolean"},  {Integer(1), u"Integer"},     {Float(1.5), u"Float"},
      {ByteArray("x"), u"ByteArray"}, {Undefined(), u"Undefined"}, {String(u"s"), u"String"},
  };
  // Each built-in value names its class, and that class carries trait_value.
  for (const auto& [value, name] : cases) {
    const Class_Generic cls = raw_class_of(value);
    EXPECT_EQ(cls.name(), name);
    EXPECT_TRUE(cls.hasTrait(trait_value)) << utf16_to_utf8(name);
  }
  EXPECT_EQ(None::getClass().name(), u"None");
  // Integer's class descends from I_Immutable's class.
  EXPECT_TRUE(Integer::getClass().isDescendantOf(I_Immutable::getClass()));
}

TEST(ValuesLifetime, TemporariesAreReleased) {
  // Creates values of several kinds, including a Decimal that keeps its trailing zero and a
  // DateTime whose 3600-second offset shows as +01:00, and returns the live count while all of
  // them are still held.
  const auto make_and_drop = [] {
    const Integer big(1'000'000);
    const Float number(2.5);
    const String text = String(u"a-b").replace(u"-", u"+");
    const ByteArray bytes("xyz");
    const auto decimal = Decimal::fromString(String(u"1.10"));
    const DateTime when(Date(2024, 2, 29), Time(7, 8, 9, 0, 3600, String(u"CET")));
    EXPECT_EQ(String(u"{} {} {}").arg(big, *decimal, when).toUTF8(), "1000000 1.10 2024-02-29T07:08:09+01:00");
    return live_object_count();
  };
  // The first round builds the classes and shared objects, which stay.
  make_and_drop();
  const std::int64_t before = live_object_count();
  // While the temporaries are alive the count is higher, and after make_and_drop returns it must
  // be back at before, so no object outlives its handles.
  EXPECT_GT(make_and_drop(), before);
  EXPECT_EQ(live_object_count(), before);
}

}  // namespace
}  // namespace vesk
