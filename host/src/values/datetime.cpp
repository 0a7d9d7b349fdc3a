// Calendar values store their fields as given: the values come from a
// scripting bridge that has already validated them, so nothing here checks
// ranges (a month of 13 is kept and printed as such).
#include "vesk/datetime.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "vesk/values.hpp"

// Above this layer (see host/README.md): the date and time classes are
// described with the class builder and I_Immutable.
#include "vesk/builder.hpp"
#include "vesk/interfaces.hpp"

namespace vesk {
namespace {

// Folds value into seed. Because seed also enters shifted both ways, the result depends on call
// order, so hash_value below always combines fields in the same order.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) noexcept {
  return seed ^ (integer_hash(static_cast<std::int64_t>(value)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  // Counts the year from March, so January and February belong to the previous year and a leap day
  // falls at the end of the counted year.
  year -= month <= 2 ? 1 : 0;
  // C++ division truncates toward zero, so subtracting 399 first makes negative years round down:
  // year -1 gives era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // Within the shifted year, March maps to 0 and January to 10. For month 3 the first term is
  // (153*0+2)/5 = 0, and for month 1 it is (153*10+2)/5 = 306.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01, year becomes 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

// Immutable value behind a Date handle; the three fields are kept exactly as passed to the
// constructor.
class object_value_date final : public object_value {
 public:
  object_value_date(std::int32_t year, std::uint8_t month, std::uint8_t day) noexcept
      : year_(year), month_(month), day_(day) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Date::getClass(); }
  // Hashes the same three fields that compare_value compares, so dates that compare equal hash
  // alike.
  std::uint64_t hash_value() const noexcept override {
    return combine(combine(integer_hash(year_), month_), day_);
  }
  bool equals(const object_value& other) const noexcept override { return std::is_eq(compare_value(other)); }
  bool is_immutable() const noexcept override { return true; }
  // Anything that is not a date is unordered, so a Date never equals a Time or a DateTime.
  std::partial_ordering compare_value(const object_value& other) const noexcept override {
    const auto* date = dynamic_cast<const object_value_date*>(&other);
    if (!date) return std::partial_ordering::unordered;
    // Orders by the raw fields, not by days(). So 2023-02-30 sorts before 2023-03-01, even though
    // days_from_civil places it one day later.
    return fields() <=> date->fields();
  }
  std::optional<std::u16string> display_text() const override { return utf8_to_utf16(text()); }

  std::string text() const {
    // Four digits at least; a sign outside 0..9999, as ISO 8601 writes
    // expanded years.
    if (year_ >= 0 && year_ <= 9999) return fmt::format("{:04}-{:02}-{:02}", year_, month_, day_);
    // Outside 0..9999 the year gets an explicit sign and at least four digits: -44 prints
    // "-0044-03-15" and 12345 prints "+12345-01-01". Inside that range, year 12 prints "0012-...".
    return fmt::format("{}{:04}-{:02}-{:02}", year_ < 0 ? '-' : '+', std::abs(static_cast<std::int64_t>(year_)),
                       month_, day_);
  }
  // Gives the day count that DateTime comparison uses to turn a date and a time into one instant.
  std::int64_t days() const noexcept { return days_from_civil(year_, month_, day_); }
  std::tuple<std::int32_t, std::uint8_t, std::uint8_t> fields() const noexcept { return {year_, month_, day_}; }

  std::int32_t year_;
  std::uint8_t month_;
  std::uint8_t day_;
};

// Immutable value behind a Time handle. offset_ is empty only through the naive constructor; the
// aware one always sets it, even to 0.
class object_value_time final : public object_value {
 public:
  object_value_time(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint32_t nanoseconds,
                    std::optional<std::int32_t> offset, String zone, std::uint8_t fold) noexcept
      : hour_(hour),
        minute_(minute),
        second_(second),
        nanoseconds_(nanoseconds),
        offset_(offset),
        zone_(std::move(zone)),
        fold_(fold) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Time::getClass(); }
  std::uint64_t hash_value() const noexcept override {
    std::uint64_t hash = combine(combine(combine(integer_hash(hour_), minute_), second_), nanoseconds_);
    // A naive time puts a fixed value into the offset slot; equality is still decided only by
    // compare_value.
    hash = combine(hash, offset_ ? static_cast<std::uint64_t>(*offset_) : 0x8000'0000ULL);
    return combine(combine(hash, std::hash<std::u16string_view>{}(zone_.view())), fold_);
  }
  bool equals(const object_value& other) const noexcept override { return std::is_eq(compare_value(other)); }
  bool is_immutable() const noexcept override { return true; }
  // Compares the two times as if on the same day, so aware times order by instant within that day.
  std::partial_ordering compare_value(const object_value& other) const noexcept override {
    const auto* time = dynamic_cast<const object_value_time*>(&other);
    if (!time) return std::partial_ordering::unordered;
    return compare_with_day(*time, 0, 0);
  }
  std::optional<std::u16string> display_text() const override { return utf8_to_utf16(text()); }

  // Times with an offset order by the instant they stand for, naive times by
  // their fields; a naive and an aware time are unordered. Ties go on to the
  // remaining fields, so that only equal values compare equivalent.
  std::partial_ordering compare_with_day(const object_value_time& other, std::int64_t day,
                                         std::int64_t other_day) const noexcept {
    if (offset_.has_value() != other.offset_.has_value()) return std::partial_ordering::unordered;
    if (offset_) {
      // The pair compares seconds and then nanoseconds. For example, 10:00:00+01:00 (offset 3600)
      // and 09:00:00+00:00 both give 32400 here, so the instants tie and the field tuple below
      // places the first after the second.
      const auto instant = std::pair(day * 86400 + seconds_of_day() - *offset_, nanoseconds_);
      const auto other_instant =
          std::pair(other_day * 86400 + other.seconds_of_day() - *other.offset_, other.nanoseconds_);
      if (const auto order = instant <=> other_instant; std::is_neq(order)) return order;
    }
    // For aware times a difference in days already shows in the instant. This step decides only
    // for naive times, or for aware ones at the same instant.
    if (const auto order = day <=> other_day; std::is_neq(order)) return order;
    // Here either both times have an offset or neither does, so value_or(0) gives 0 on both sides
    // only for two naive times.
    if (const auto order = std::tuple(hour_, minute_, second_, nanoseconds_, offset_.value_or(0)) <=>
                           std::tuple(other.hour_, other.minute_, other.second_, other.nanoseconds_,
                                      other.offset_.value_or(0));
        std::is_neq(order)) {
      return order;
    }
    if (const auto order = zone_.view() <=> other.zone_.view(); std::is_neq(order)) return order;
    // This is the last tiebreak: fold 1 sorts after the same wall time with fold 0.
    return fold_ <=> other.fold_;
  }

  std::string text() const {
    std::string text = fmt::format("{:02}:{:02}:{:02}", hour_, minute_, second_);
    // Whole milli- or microseconds print in 3 or 6 digits.
    if (nanoseconds_ % 1'000'000 == 0) {
      if (nanoseconds_ != 0) text += fmt::format(".{:03}", nanoseconds_ / 1'000'000);
    } else if (nanoseconds_ % 1'000 == 0) {
      text += fmt::format(".{:06}", nanoseconds_ / 1'000);
    } else {
      text += fmt::format(".{:09}", nanoseconds_);
    }
    if (offset_) {
      const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(*offset_));
      // An offset of -19800 gives 19800/3600 = 5 hours and 19800/60%60 = 30 minutes, printed as
      // "-05:30". The zone name and fold never appear in the text.
      text += fmt::format("{}{:02}:{:02}", *offset_ < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
      // Seconds appear only when nonzero, so an offset of 3661 prints "+01:01:01".
      if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
    }
    return text;
  }
  // Nothing limits the ranges, so an hour of 25 simply counts as 90000 seconds.
  std::int64_t seconds_of_day() const noexcept { return hour_ * 3600 + minute_ * 60 + second_; }

  std::uint8_t hour_;
  std::uint8_t minute_;
  std::uint8_t second_;
  std::uint32_t nanoseconds_;
  std::optional<std::int32_t> offset_;
  String zone_;
  std::uint8_t fold_;
};

// Immutable value holding a Date handle and a Time handle; text, hashing and ordering are all
// built from those two parts.
class object_value_datetime final : public object_value {
 public:
  object_value_datetime(Date date, Time time) noexcept : date_(std::move(date)), time_(std::move(time)) {}
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return DateTime::getClass(); }
  std::uint64_t hash_value() const noexcept override {
    // Combines the two parts' own hashes, date first and time second.
    return combine(date_.get()->hash_value(), time_.get()->hash_value());
  }
  bool equals(const object_value& other) const noexcept override { return std::is_eq(compare_value(other)); }
  bool is_immutable() const noexcept override { return true; }
  std::partial_ordering compare_value(const object_value& other) const noexcept override {
    const auto* datetime = dynamic_cast<const object_value_datetime*>(&other);
    if (!datetime) return std::partial_ordering::unordered;
    const auto& date = date_object();
    const auto& other_date = datetime->date_object();
    // Passing both day counts makes aware values compare by instant across midnight.
    // 2024-01-01T23:00-01:00 and 2024-01-02T00:30+00:00 give d*86400+86400 and d*86400+88200, so
    // the first sorts earlier.
    const auto order = time_object().compare_with_day(datetime->time_object(), date.days(), other_date.days());
    // Equal days may still come from different fields (a month of 13).
    if (std::is_neq(order)) return order;
    return date.fields() <=> other_date.fields();
  }
  std::optional<std::u16string> display_text() const override { return utf8_to_utf16(text()); }

  std::string text() const { return date_object().text() + "T" + time_object().text(); }

  // These casts are unchecked; they rely on date_ and time_ wrapping the date and time objects
  // that the constructors and casts in this file create or check.
  const object_value_date& date_object() const noexcept { return static_cast<const object_value_date&>(*date_.get()); }
  const object_value_time& time_object() const noexcept { return static_cast<const object_value_time&>(*time_.get()); }

  Date date_;
  Time time_;
};

// These downcasts are unchecked; each is called only from members of the matching handle class
// below.
const object_value_date& date_of(const Any& value) noexcept {
  return static_cast<const object_value_date&>(*value.get());
}
const object_value_time& time_of(const Any& value) noexcept {
  return static_cast<const object_value_time&>(*value.get());
}
const object_value_datetime& datetime_of(const Any& value) noexcept {
  return static_cast<const object_value_datetime&>(*value.get());
}

// Shared setup of the three calendar classes: module "vesk", the trait flag, I_Immutable as base,
// the doc and the read-only properties. A failure is only printed to stderr and is not returned.
void populate_calendar_class(object_value_class& cls, const char* doc, const std::vector<property_builder>& properties) {
  class_builder_base builder;
  builder.add_entry(entry_module, "vesk")
      .add_entry(entry_flag, Integer(static_cast<std::int64_t>(trait_value)))
      .add_entry(entry_bases, I_Immutable::getClass())
      .add_entry(entry_doc, doc);
  for (const auto& property : properties) builder.add_entry(entry_properties, property);
  if (auto error = Error::cast(builder.apply(cls))) {
    fmt::print(stderr, "vesk: built-in class is incomplete: {}\n", error->message().toUTF8());
  }
}

// Wraps a getter and its doc into a property that has no setter.
template <class F>
property_builder read_only(const char* name, const char* doc, F getter) {
  property_builder property(name);
  property.assign_getter(std::move(getter)).assign_doc(doc);
  return property;
}

}  // namespace

// Date

Date::Date(std::int32_t year, std::uint8_t month, std::uint8_t day)
    : Any(Any::make<object_value_date>(year, month, day)) {}

// Checks the stored object's C++ type rather than the script class, so only values backed by
// object_value_date pass.
std::optional<Date> Date::cast(const Any& value) {
  if (!value.as<object_value_date>()) return std::nullopt;
  return Date(value, 0);
}

// Built once, on the first call; each property widens the stored field to int64 for scripts.
Class_Generic Date::getClass() {
  static const builtin_class cls(u"Date", [](object_value_class& c) {
    populate_calendar_class(
        c, "A calendar day of the proleptic Gregorian calendar.",
        {read_only("year", "The year; negative before year 1 BC.",
                         [](const Date& d) { return static_cast<std::int64_t>(d.year()); }),
         read_only("month", "The month, 1 to 12.", [](const Date& d) { return static_cast<std::int64_t>(d.month()); }),
         read_only("day", "The day of the month.", [](const Date& d) { return static_cast<std::int64_t>(d.day()); })});
  });
  return cls.get();
}

std::int32_t Date::year() const noexcept { return date_of(*this).year_; }
std::uint8_t Date::month() const noexcept { return date_of(*this).month_; }
std::uint8_t Date::day() const noexcept { return date_of(*this).day_; }
String Date::toString() const { return String::fromUTF8(date_of(*this).text()); }

// Time

Time::Time(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint32_t nanoseconds)
    : Any(Any::make<object_value_time>(hour, minute, second, nanoseconds, std::nullopt, String(), 0)) {}

// The offset is stored even when it is 0, so Time(12,0,0,0,0,String(),0) is aware and unordered
// against the naive Time(12,0,0,0).
Time::Time(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint32_t nanoseconds,
           std::int32_t utc_offset_seconds, String zone_name, std::uint8_t fold)
    : Any(Any::make<object_value_time>(hour, minute, second, nanoseconds, utc_offset_seconds, std::move(zone_name),
                                       fold)) {}

std::optional<Time> Time::cast(const Any& value) {
  if (!value.as<object_value_time>()) return std::nullopt;
  return Time(value, 0);
}

Class_Generic Time::getClass() {
  static const builtin_class cls(u"Time", [](object_value_class& c) {
    populate_calendar_class(
        c, "A time of day, optionally with a UTC offset and a zone name.",
        {read_only("hour", "The hour, 0 to 23.", [](const Time& t) { return static_cast<std::int64_t>(t.hour()); }),
         read_only("minute", "The minute.", [](const Time& t) { return static_cast<std::int64_t>(t.minute()); }),
         read_only("second", "The second.", [](const Time& t) { return static_cast<std::int64_t>(t.second()); }),
         read_only("nanosecond", "The fraction of the second in nanoseconds.",
                         [](const Time& t) { return static_cast<std::int64_t>(t.nanoseconds()); }),
         read_only("utcOffset", "Seconds east of UTC, or None for a naive time.",
                         [](const Time& t) -> Union<Integer, None> {
                           // Scripts get None for a naive time rather than 0, which keeps naive
                           // times apart from UTC.
                           if (auto offset = t.utcOffset()) return Integer(*offset);
                           return None();
                         }),
         read_only("zoneName", "The zone name; empty when there is none.",
                         [](const Time& t) { return t.zoneName(); }),
         read_only("fold", "1 for the second of two equal wall times at a transition.",
                         [](const Time& t) { return static_cast<std::int64_t>(t.fold()); })});
  });
  return cls.get();
}

std::uint8_t Time::hour() const noexcept { return time_of(*this).hour_; }
std::uint8_t Time::minute() const noexcept { return time_of(*this).minute_; }
std::uint8_t Time::second() const noexcept { return time_of(*this).second_; }
std::uint32_t Time::nanoseconds() const noexcept { return time_of(*this).nanoseconds_; }
std::optional<std::int32_t> Time::utcOffset() const noexcept { return time_of(*this).offset_; }
String Time::zoneName() const { return time_of(*this).zone_; }
std::uint8_t Time::fold() const noexcept { return time_of(*this).fold_; }
String Time::toString() const { return String::fromUTF8(time_of(*this).text()); }

// DateTime

DateTime::DateTime(const Date& date, const Time& time) : Any(Any::make<object_value_datetime>(date, time)) {}

std::optional<DateTime> DateTime::cast(const Any& value) {
  if (!value.as<object_value_datetime>()) return std::nullopt;
  return DateTime(value, 0);
}

Class_Generic DateTime::getClass() {
  static const builtin_class cls(u"DateTime", [](object_value_class& c) {
    populate_calendar_class(c, "A date and a time of day.",
                            {read_only("date", "The calendar day.", [](const DateTime& d) { return d.date(); }),
                             read_only("time", "The time of day.", [](const DateTime& d) { return d.time(); })});
  });
  return cls.get();
}

Date DateTime::date() const { return datetime_of(*this).date_; }
Time DateTime::time() const { return datetime_of(*this).time_; }
// Joins the date and the time with "T", e.g. "2024-03-01T12:00:00+01:00" for an offset of 3600.
String DateTime::toString() const { return String::fromUTF8(datetime_of(*this).text()); }

}  // namespace vesk
