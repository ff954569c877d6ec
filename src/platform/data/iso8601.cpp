/*
 * Writes times as ISO 8601 text in UTC and reads such text back. Parsing runs a single
 * DateTextScanner from left to right through date, time, optional fraction and zone, and gives up
 * at the first mismatch. The offset found at the end goes with the fields to
 * timeFromUtcCalendarFields, which checks the field ranges and shifts the result to UTC.
 */
#include "platform/data/iso8601.hpp"

#include <fmt/format.h>

#include "platform/data/date_text_scanner.hpp"

namespace qel::platform {

namespace {

std::string formatWholeSeconds(const CalendarFields& f) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Reads the zone designator and gives its offset east of UTC in seconds.
std::optional<int> readZoneOffset(DateTextScanner& scan) {
  if (scan.accept('Z')) return 0;
  int sign = 0;
  if (scan.accept('+'))
    sign = 1;
  else if (scan.accept('-'))
    sign = -1;
  else
    return std::nullopt;
  auto hours = scan.digits(2);
  if (!hours) return std::nullopt;
  scan.accept(':');  // both "+01:00" and "+0100" are in use
  auto minutes = scan.digits(2);
  // Checked here because the later conversion sees only the total in seconds, where an offset such
  // as 00:60 would pass for one hour.
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-01:30" gives -(3600 + 1800) = -5400.
  return sign * (*hours * 3600 + *minutes * 60);
}

// One or more digits after the decimal point, as nanoseconds.
std::optional<std::int32_t> readFraction(DateTextScanner& scan) {
  std::int32_t nanoseconds = 0;
  int count = 0;
  // digits consumes nothing at the first non-digit, so the loop stops with the zone designator
  // still to be read.
  while (auto digit = scan.digits(1)) {
    // Nine digits reach at most 999'999'999, which fits 32 bits; later ones are consumed without
    // being added.
    if (count < 9) nanoseconds = nanoseconds * 10 + *digit;
    ++count;
  }
  if (count == 0) return std::nullopt;
  // Scales short fractions up to nanoseconds: ".125" is read as 125 with count 3, and six
  // multiplications make it 125'000'000.
  for (int i = count; i < 9; ++i) nanoseconds *= 10;
  return nanoseconds;
}

}  // namespace

std::string formatIso8601(SystemTime time) { return formatWholeSeconds(utcCalendarFields(time)) + "Z"; }

std::string formatIso8601WithMilliseconds(SystemTime time) {
  const CalendarFields f = utcCalendarFields(time);
  return fmt::format("{}.{:03}Z", formatWholeSeconds(f), f.nanosecond / 1'000'000);
}

std::optional<SystemTime> parseIso8601(std::string_view text) {
  DateTextScanner scan(text);
  CalendarFields f;
  auto year = scan.digits(4);
  if (!year || !scan.accept('-')) return std::nullopt;
  auto month = scan.digits(2);
  if (!month || !scan.accept('-')) return std::nullopt;
  auto day = scan.digits(2);
  if (!day || !scan.accept('T')) return std::nullopt;
  auto hour = scan.digits(2);
  if (!hour || !scan.accept(':')) return std::nullopt;
  auto minute = scan.digits(2);
  if (!minute || !scan.accept(':')) return std::nullopt;
  auto second = scan.digits(2);
  if (!second) return std::nullopt;
  f = {*year, *month, *day, *hour, *minute, *second, 0};
  if (scan.accept('.')) {
    auto fraction = readFraction(scan);
    if (!fraction) return std::nullopt;
    f.nanosecond = *fraction;
  }
  auto offset = readZoneOffset(scan);
  if (!offset || !scan.atEnd()) return std::nullopt;

  return timeFromUtcCalendarFields(f, std::chrono::seconds(*offset));
}

}  // namespace qel::platform
