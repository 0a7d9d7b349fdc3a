/*
 * Checks the Date, Time and DateTime values in their text form, their kept fields, equality and
 * hashing, ordering, and the class properties that scripts read. Each test builds values directly.
 * It then checks them through the generic value interface reached by get(): display_text, equals,
 * hash_value and compare_value. Every ordering case is run in both directions, so each expectation
 * also fixes the mirrored result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

// Compares through the dynamic value's compare_value, so mixed kinds such as a Date against a Time
// take the same path and can come back unordered instead of being rejected by the compiler.
std::partial_ordering order(const Any& a, const Any& b) { return a.get()->compare_value(*b.get()); }

// Makes a time with an offset, zero seconds and zero nanoseconds. The zone name may stay empty, so
// the offset alone is what sets it apart from a time built without one.
Time zoned(std::uint8_t hour, std::uint8_t minute, std::int32_t offset, String zone = {}) {
  return {hour, minute, 0, 0, offset, std::move(zone)};
}

// Years outside 0 to 9999 get an explicit sign, and every year gets at least four digits: -1
// becomes -0001, and 10000 gets a leading plus. The same text must come from both toString and
// display_text.
TEST(DateTimeText, DatesPadAndSignTheirYears) {
  struct date_case {
    std::int32_t year;
    std::uint8_t month, day;
    std::string text;
  };
  const std::vector<date_case> cases = {
      {2024, 2, 29, "2024-02-29"}, {5, 1, 2, "0005-01-02"},      {0, 12, 31, "0000-12-31"},
      {9999, 1, 1, "9999-01-01"},  {-1, 3, 4, "-0001-03-04"},    {10000, 1, 1, "+10000-01-01"},
  };
  for (const auto& c : cases) {
    const Date date(c.year, c.month, c.day);
    EXPECT_EQ(date.toString().toUTF8(), c.text);
    EXPECT_EQ(date.get()->display_text(), utf8_to_utf16(c.text));
  }
}

// Fractions print the fewest three-digit groups that hold the nanoseconds exactly: 500000000 ns
// gives .500, 10000 ns needs six digits (.000010), and 1 ns needs all nine. Offsets print as a
// signed hh:mm, with :ss added when the offset has seconds, so 3661 s gives +01:01:01. The zone
// name never shows in the text.
TEST(DateTimeText, TimesShowFractionsInGroupsOfThreeAndTheOffset) {
  struct time_case {
    Time time;
    std::string text;
  };
  const std::vector<time_case> cases = {
      {Time(7, 8, 9), "07:08:09"},
      {Time(7, 8, 9, 500'000'000), "07:08:09.500"},
      {Time(7, 8, 9, 10'000), "07:08:09.000010"},
      {Time(7, 8, 9, 123'456'789), "07:08:09.123456789"},
      {Time(7, 8, 9, 1), "07:08:09.000000001"},
      {Time(23, 59, 59, 10'000, 7200, String(u"CEST")), "23:59:59.000010+02:00"},
      {Time(0, 0, 0, 0, 0, String(u"UTC")), "00:00:00+00:00"},
      {Time(0, 0, 0, 0, -(5 * 3600 + 30 * 60), {}), "00:00:00-05:30"},
      {Time(0, 0, 0, 0, 3661, {}), "00:00:00+01:01:01"},
  };
  // A DateTime joins its date text and time text with a T.
  for (const auto& c : cases) EXPECT_EQ(c.time.toString().toUTF8(), c.text);
  EXPECT_EQ(DateTime(Date(2024, 2, 29), Time(7, 8, 9, 0, -3600, {})).toString().toUTF8(),
            "2024-02-29T07:08:09-01:00");
}

TEST(DateTimeValue, FieldsAreKept) {
  // The seven-argument form takes hour, minute, second, nanoseconds, offset in seconds, zone name
  // and fold, in that order.
  const Time time(1, 2, 3, 4, -600, String(u"Zone"), 1);
  EXPECT_EQ(time.hour(), 1);
  EXPECT_EQ(time.minute(), 2);
  EXPECT_EQ(time.second(), 3);
  EXPECT_EQ(time.nanoseconds(), 4U);
  EXPECT_EQ(time.utcOffset(), -600);
  EXPECT_EQ(time.zoneName(), u"Zone");
  EXPECT_EQ(time.fold(), 1);
  // A time built without an offset reports none.
  EXPECT_FALSE(Time(1, 2, 3).utcOffset());

  const DateTime when(Date(-44, 3, 15), time);
  EXPECT_EQ(when.date().year(), -44);
  EXPECT_TRUE(when.time().same(time));
  // Date::cast rejects a DateTime, so a DateTime is not handled as a kind of Date.
  EXPECT_FALSE(Date::cast(when));
  EXPECT_TRUE(DateTime::cast(when));
}

TEST(DateTimeValue, EqualityAndHashCoverEveryField) {
  const std::vector<std::pair<Any, Any>> equal = {
      {Date(2024, 2, 29), Date(2024, 2, 29)},
      {Time(7, 8, 9, 10), Time(7, 8, 9, 10)},
      {zoned(7, 8, 3600, String(u"CET")), zoned(7, 8, 3600, String(u"CET"))},
      {DateTime(Date(2024, 1, 1), zoned(1, 0, 0)), DateTime(Date(2024, 1, 1), zoned(1, 0, 0))},
  };
  // Every equal pair must also hash alike, and every date-time value reports itself immutable.
  for (const auto& [a, b] : equal) {
    EXPECT_TRUE(a.get()->equals(*b.get())) << display(a).toUTF8();
    EXPECT_EQ(a.get()->hash_value(), b.get()->hash_value()) << display(a).toUTF8();
    EXPECT_TRUE(a.get()->is_immutable());
  }
  // Equality compares fields, not instants, so each pair below differs in one respect; in the last
  // pair that respect is the kind.
  const std::vector<std::pair<Any, Any>> different = {
      {Date(2024, 2, 29), Date(2024, 3, 1)},
      {Time(7, 8, 9), Time(7, 8, 9, 1)},
      {Time(7, 8, 0), zoned(7, 8, 0)},                                // naive against aware
      {zoned(7, 8, 0, String(u"UTC")), zoned(7, 8, 0, String(u"GMT"))},  // zone names differ
      {zoned(9, 0, 7200), zoned(8, 0, 3600)},                         // the same instant, other fields
      {Time(1, 0, 0, 0, 0, {}, 0), Time(1, 0, 0, 0, 0, {}, 1)},       // fold
      {Date(2024, 2, 29), Time(0, 0, 0)},
  };
  for (const auto& [a, b] : different) {
    EXPECT_FALSE(a.get()->equals(*b.get())) << display(a).toUTF8() << " vs " << display(b).toUTF8();
  }
}

// Times without an offset order by their fields. Times with one order by the instant, found by
// subtracting the offset: 10:00 at +7200 s is 08:00Z, which is before 09:00Z. A time without an
// offset against one with an offset, or a Date against a Time, is unordered.
TEST(DateTimeValue, Ordering) {
  struct order_case {
    Any a, b;
    std::partial_ordering expected;
  };
  const std::vector<order_case> cases = {
      {Date(2023, 12, 31), Date(2024, 1, 1), std::partial_ordering::less},
      {Date(-1, 1, 1), Date(1, 1, 1), std::partial_ordering::less},
      {Time(7, 0, 0), Time(6, 59, 59, 999), std::partial_ordering::greater},
      // Aware times order by instant: 08:00Z before 09:00Z whatever the wall clock says.
      {zoned(10, 0, 7200), zoned(9, 0, 0), std::partial_ordering::less},
      {zoned(10, 0, 7200), Time(9, 0, 0), std::partial_ordering::unordered},
      // 22:30Z on the 1st against 23:00Z on the 1st.
      {DateTime(Date(2024, 1, 2), zoned(0, 30, 7200)), DateTime(Date(2024, 1, 1), zoned(23, 0, 0)),
       std::partial_ordering::less},
      {DateTime(Date(2024, 1, 2), Time(0, 30, 0)), DateTime(Date(2024, 1, 1), Time(23, 0, 0)),
       std::partial_ordering::greater},
      {DateTime(Date(2024, 1, 1), Time(0, 0, 0)), DateTime(Date(2024, 1, 1), zoned(0, 0, 0)),
       std::partial_ordering::unordered},
      {Date(2024, 1, 1), Time(0, 0, 0), std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.a, c.b), c.expected) << display(c.a).toUTF8() << " vs " << display(c.b).toUTF8();
    // 0 <=> expected swaps less and greater and keeps equivalent and unordered, so the reversed
    // call must give exactly the mirrored answer.
    EXPECT_EQ(order(c.b, c.a), 0 <=> c.expected) << display(c.b).toUTF8() << " vs " << display(c.a).toUTF8();
  }
}

TEST(DateTimeClass, PropertiesReadTheFields) {
  EXPECT_EQ(raw_class_of(Date(1, 1, 1)).name(), u"Date");
  EXPECT_EQ(raw_class_of(Time(1, 1, 1)).name(), u"Time");
  EXPECT_EQ(raw_class_of(DateTime(Date(1, 1, 1), Time(1, 1, 1))).name(), u"DateTime");

  // Properties return script values, so month comes back as an Integer object.
  const Any month = Date(2024, 2, 29).propertyValue(property_ident_untyped::literal("month"));
  ASSERT_TRUE(Integer::cast(month)) << display(month).toUTF8();
  EXPECT_EQ(Integer::cast(month)->value(), 2);

  // utcOffset reads as None for a time without an offset, and as the signed offset in seconds for
  // one with an offset.
  EXPECT_TRUE(Time(1, 2, 3).propertyValue(property_ident_untyped::literal("utcOffset")).is_none());
  const Any offset = zoned(1, 2, -3600).propertyValue(property_ident_untyped::literal("utcOffset"));
  ASSERT_TRUE(Integer::cast(offset)) << display(offset).toUTF8();
  EXPECT_EQ(Integer::cast(offset)->value(), -3600);
}

}  // namespace
}  // namespace vesk
