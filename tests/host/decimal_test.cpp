/*
 * Tests the Decimal value: parsing of decimal literals, exact comparison with other decimals and
 * with Integer and Float, conversion to double, and its class. Parsed text is kept verbatim, while
 * comparison and hashing work on the numeric value. So texts that differ, such as 1.10 and 1.1,
 * still compare equal and hash alike. Every comparison is checked in both directions through
 * compare_value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Parses text that a test expects to be valid, recording a test failure naming the text if it is
// not.
Decimal decimal(std::u16string_view text) {
  auto value = Decimal::fromString(String(text));
  if (!value) ADD_FAILURE() << "not a decimal: " << utf16_to_utf8(text);
  return value.value();
}

std::partial_ordering order(const Any& a, const Any& b) { return a.get()->compare_value(*b.get()); }

// Accepted forms include a missing integer or fraction part, an exponent with either case of E and
// an optional sign, leading zeros, and a signed inf, infinity, nan or snan in any letter case.
// Rejected forms include surrounding spaces, a lone sign or dot, an exponent without digits,
// doubled signs, hex, digit separators, partial or overlong infinity, qNaN, a fractional exponent
// and non-ASCII digits.
TEST(DecimalText, LiteralsAreValidatedAndKeptVerbatim) {
  const std::vector<std::u16string> valid = {
      u"0",    u"-0.00", u"1.10", u".5",   u"5.",        u"+1e10", u"1E-3", u"12.5e+07", u"00012",
      u"inf",  u"-Inf",  u"Infinity", u"+INFINITY", u"NaN", u"-nan", u"sNaN", u"SNAN",
  };
  for (const auto& text : valid) {
    const auto value = Decimal::fromString(String(text));
    ASSERT_TRUE(value) << utf16_to_utf8(text);
    // The string that comes out is exactly the string that went in, so -0.00 keeps its sign and
    // its zeros.
    EXPECT_EQ(value->toString(), text);
    EXPECT_EQ(value->get()->display_text(), text);
  }
  const std::vector<std::u16string> invalid = {
      u"",      u" 1",    u"1 ",  u".",    u"-",     u"e5",    u"1e",  u"1e+",      u"--1",   u"+-1",
      u"1.2.3", u"0x10",  u"1_000", u"Infinit", u"infinityy", u"nan1", u"qNaN", u"1e5.0", u"\uff11",  // fullwidth 1
  };
  for (const auto& text : invalid) EXPECT_FALSE(Decimal::fromString(String(text))) << utf16_to_utf8(text);
}

// Values compare exactly: 123.45e-2 scales to 1.2345, and 0.1 is less than
// 0.10000000000000000000001 even though both round to the same double. Negative zero equals zero,
// yet 1e-400 is still above it. Infinities lie beyond any finite value whatever its exponent. Any
// NaN, quiet or signalling, is unordered even with itself.
TEST(DecimalValue, ComparesExactly) {
  struct compare_case {
    std::u16string a, b;
    std::partial_ordering expected;
  };
  const std::vector<compare_case> cases = {
      {u"1.10", u"1.1", std::partial_ordering::equivalent},
      {u"0", u"-0.00", std::partial_ordering::equivalent},
      {u"1e2", u"100", std::partial_ordering::equivalent},
      {u"123.45e-2", u"1.2345", std::partial_ordering::equivalent},
      {u"0012.50", u"12.5", std::partial_ordering::equivalent},
      // Beyond double precision.
      {u"0.1", u"0.10000000000000000000001", std::partial_ordering::less},
      {u"99", u"1e2", std::partial_ordering::less},
      {u"12", u"1.3e1", std::partial_ordering::less},
      {u"-1", u"1", std::partial_ordering::less},
      {u"-2", u"-1.5", std::partial_ordering::less},
      {u"-0", u"1e-400", std::partial_ordering::less},
      {u"1e-400", u"0", std::partial_ordering::greater},
      {u"Infinity", u"1e999999", std::partial_ordering::greater},
      {u"-inf", u"-1e999999", std::partial_ordering::less},
      {u"inf", u"+Infinity", std::partial_ordering::equivalent},
      {u"NaN", u"NaN", std::partial_ordering::unordered},
      {u"sNaN", u"1", std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    const Decimal a = decimal(c.a);
    const Decimal b = decimal(c.b);
    EXPECT_EQ(order(a, b), c.expected) << utf16_to_utf8(c.a) << " vs " << utf16_to_utf8(c.b);
    EXPECT_EQ(order(b, a), 0 <=> c.expected) << utf16_to_utf8(c.b) << " vs " << utf16_to_utf8(c.a);
    // equals must agree with the ordering and be true only for equivalent pairs, so NaN does not
    // equal NaN.
    EXPECT_EQ(a.get()->equals(*b.get()), c.expected == 0);
    if (c.expected == 0) {
      EXPECT_EQ(a.get()->hash_value(), b.get()->hash_value()) << utf16_to_utf8(c.a);
    }
  }
}

// Comparison crosses numeric kinds exactly: 9007199254740993 is 2^53 + 1, which no double holds,
// so it equals the Integer and 9007199254740992 stays below it. A Decimal against a String is
// unordered; the text is not parsed.
TEST(DecimalValue, ComparesWithOtherNumbers) {
  struct compare_case {
    std::u16string decimal;
    Any number;
    std::partial_ordering expected;
  };
  const std::vector<compare_case> cases = {
      {u"3.00", Integer(3), std::partial_ordering::equivalent},
      {u"2.5", Integer(3), std::partial_ordering::less},
      {u"-1e3", Integer(-1000), std::partial_ordering::equivalent},
      // Exact against integers, where a double would round both to 2^53.
      {u"9007199254740993", Integer(9007199254740993), std::partial_ordering::equivalent},
      {u"9007199254740992", Integer(9007199254740993), std::partial_ordering::less},
      {u"-9223372036854775808", Integer(std::numeric_limits<std::int64_t>::min()), std::partial_ordering::equivalent},
      {u"Infinity", Integer(std::numeric_limits<std::int64_t>::max()), std::partial_ordering::greater},
      {u"2.5", Float(2.5), std::partial_ordering::equivalent},
      {u"0.1", Float(0.2), std::partial_ordering::less},
      {u"NaN", Float(std::numeric_limits<double>::quiet_NaN()), std::partial_ordering::unordered},
      {u"1", String(u"1"), std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    const Decimal value = decimal(c.decimal);
    EXPECT_EQ(order(value, c.number), c.expected) << utf16_to_utf8(c.decimal);
    EXPECT_EQ(order(c.number, value), 0 <=> c.expected) << utf16_to_utf8(c.decimal);
    // Equality across kinds comes with equal hashes, so a Decimal hashes like the Integer or Float
    // it equals.
    if (c.expected == 0) {
      EXPECT_TRUE(value.get()->equals(*c.number.get())) << utf16_to_utf8(c.decimal);
      EXPECT_EQ(value.get()->hash_value(), c.number.get()->hash_value()) << utf16_to_utf8(c.decimal);
    }
  }
}

TEST(DecimalValue, ToDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::u16string, double>> cases = {
      {u"1.10", 1.1}, {u".5", 0.5},      {u"5.", 5.0},          {u"+2e3", 2000.0},   {u"-0.25", -0.25},
      {u"1e400", inf}, {u"-1e400", -inf}, {u"-Infinity", -inf}, {u"0.0000", 0.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decimal(text).toDouble(), expected) << utf16_to_utf8(text);
  EXPECT_EQ(decimal(u"1e-400").toDouble(), 0.0);
  EXPECT_TRUE(std::signbit(decimal(u"-1e-400").toDouble()));
  EXPECT_TRUE(std::isnan(decimal(u"sNaN").toDouble()));
}

TEST(DecimalValue, ClassAndCast) {
  const Decimal value = decimal(u"1.10");
  // The cast accepts only decimal values: not a String with the same text, and not a Float.
  EXPECT_TRUE(Decimal::cast(value));
  EXPECT_FALSE(Decimal::cast(String(u"1.10")));
  EXPECT_FALSE(Decimal::cast(Float(1.1)));
  EXPECT_TRUE(value.get()->is_immutable());
  const Class_Generic cls = raw_class_of(value);
  EXPECT_EQ(cls.name(), u"Decimal");
  EXPECT_TRUE(cls.hasTrait(trait_value));
}

}  // namespace
}  // namespace vesk
