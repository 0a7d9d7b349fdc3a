// Calendar values: Date, Time (with an optional UTC offset, zone name and
// fold) and DateTime. Immutable; fields are stored as given, without range
// checks: whoever makes a value (the scripting bridge) has validated it.
// Equality covers every field; aware times order by the instant they stand
// for, naive ones by their fields, and an aware and a naive one are
// unordered.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk/string.hpp"

namespace vesk {

class Date : public Any {
 public:
  Date(std::int32_t year, std::uint8_t month, std::uint8_t day);
  static std::optional<Date> cast(const Any& value);
  static Class_Generic getClass();
  std::int32_t year() const noexcept;
  std::uint8_t month() const noexcept;
  std::uint8_t day() const noexcept;
  String toString() const;  // "2024-02-29"

 private:
  explicit Date(Any value, int) noexcept : Any(std::move(value)) {}
};

class Time : public Any {
 public:
  Time(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint32_t nanoseconds = 0);
  Time(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint32_t nanoseconds,
       std::int32_t utc_offset_seconds, String zone_name, std::uint8_t fold = 0);
  static std::optional<Time> cast(const Any& value);
  static Class_Generic getClass();
  std::uint8_t hour() const noexcept;
  std::uint8_t minute() const noexcept;
  std::uint8_t second() const noexcept;
  std::uint32_t nanoseconds() const noexcept;
  std::optional<std::int32_t> utcOffset() const noexcept;  // seconds east of UTC
  String zoneName() const;
  std::uint8_t fold() const noexcept;
  String toString() const;  // "07:08:09.000010000+02:00"

 private:
  explicit Time(Any value, int) noexcept : Any(std::move(value)) {}
};

class DateTime : public Any {
 public:
  DateTime(const Date& date, const Time& time);
  static std::optional<DateTime> cast(const Any& value);
  static Class_Generic getClass();
  Date date() const;
  Time time() const;
  String toString() const;  // date "T" time

 private:
  explicit DateTime(Any value, int) noexcept : Any(std::move(value)) {}
};

}  // namespace vesk
