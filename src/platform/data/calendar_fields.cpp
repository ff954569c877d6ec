#include "platform/data/calendar_fields.hpp"

#include <limits>
#include <ratio>
#include <type_traits>

#include "platform/data/int128.hpp"

namespace qel::platform {

namespace {

using namespace std::chrono;

// The range checks below reason in nanoseconds.
static_assert(std::is_same_v<system_clock::period, std::nano>, "system_clock ticks are expected in nanoseconds");

constexpr std::int64_t kSecondsPerDay = 86'400;

}  // namespace

CalendarFields utcCalendarFields(SystemTime time) {
  // Midnight of the clock's first day lies before the clock's first tick, so
  // it cannot be taken in nanoseconds: the day is split off in seconds and
  // the nanoseconds come from the tick count itself.
  const auto wholeSeconds = floor<seconds>(time);
  const auto day = floor<days>(wholeSeconds);
  const year_month_day date{day};
  const auto secondOfDay = (wholeSeconds - day).count();
  const auto ticks = time.time_since_epoch().count();
  const auto nanosecond = (ticks % 1'000'000'000 + 1'000'000'000) % 1'000'000'000;

  CalendarFields fields;
  fields.year = static_cast<int>(date.year());
  fields.month = static_cast<int>(static_cast<unsigned>(date.month()));
  fields.day = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.hour = static_cast<int>(secondOfDay / 3600);
  fields.minute = static_cast<int>(secondOfDay / 60 % 60);
  fields.second = static_cast<int>(secondOfDay % 60);
  fields.nanosecond = static_cast<std::int32_t>(nanosecond);
  return fields;
}

int utcWeekday(SystemTime time) { return static_cast<int>(weekday{floor<days>(time)}.c_encoding()); }

std::optional<SystemTime> timeFromUtcCalendarFields(const CalendarFields& f, seconds utcOffset) {
  // year_month_day::ok() checks the month and the day against the month's
  // length (leap years included); the year range keeps the conversion exact.
  if (f.year < -32767 || f.year > 32767) return std::nullopt;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) return std::nullopt;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return std::nullopt;
  if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) {
    return std::nullopt;
  }
  if (f.nanosecond < 0 || f.nanosecond > 999'999'999) return std::nullopt;

  // At most about 1.2e7 days either side of 1970, so the seconds fit easily;
  // in 128 bits any offset does too. Only then is the clock's range checked.
  const std::int64_t dayNumber = sys_days{date}.time_since_epoch().count();
  const Int128 secondsSinceEpoch =
      Int128(dayNumber) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - Int128(utcOffset.count());
  const Int128 ticks = secondsSinceEpoch * 1'000'000'000 + f.nanosecond;
  if (ticks < std::numeric_limits<system_clock::rep>::min() || ticks > std::numeric_limits<system_clock::rep>::max()) {
    return std::nullopt;
  }
  return SystemTime{system_clock::duration{static_cast<system_clock::rep>(ticks)}};
}

}  // namespace qel::platform
