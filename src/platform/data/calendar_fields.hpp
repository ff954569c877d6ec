// UTC calendar fields of a wall-clock time, and the way back.
//
// The date texts (ISO 8601, HTTP dates) and anything that shows a date are
// built on these two functions, so range checks live in one place: a month
// 13, a 30 February or an hour 24 never turns into a time, and a date
// outside the clock's range (about 1678 to 2262 with nanosecond ticks) gives
// no value instead of an overflowed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qel::platform {

using SystemTime = std::chrono::system_clock::time_point;

struct CalendarFields {
  int year = 1970;
  int month = 1;                // 1...12
  int day = 1;                  // 1...days in the month
  int hour = 0;                 // 0...23
  int minute = 0;               // 0...59
  int second = 0;               // 0...59 (leap seconds are not represented)
  std::int32_t nanosecond = 0;  // 0...999'999'999

  friend bool operator==(const CalendarFields&, const CalendarFields&) = default;
};

// The fields of `time` in UTC; times before 1970 count down correctly
// (the fields of one nanosecond before the epoch are 1969-12-31 23:59:59.999999999).
CalendarFields utcCalendarFields(SystemTime time);

// Day of the week of `time` in UTC: 0 = Sunday ... 6 = Saturday.
int utcWeekday(SystemTime time);

// The time of UTC fields; empty when any field is out of its range or the
// result does not fit the clock. With `utcOffset`, the fields are local
// time that far east of UTC (+01:00 is 3600 s); the range check applies to
// the resulting instant.
std::optional<SystemTime> timeFromUtcCalendarFields(const CalendarFields& fields,
                                                    std::chrono::seconds utcOffset = std::chrono::seconds::zero());

}  // namespace qel::platform
