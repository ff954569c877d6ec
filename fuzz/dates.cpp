// Date texts from servers and peers: ISO 8601 (RFC 3339) and the three HTTP
// date forms. Parsing never crashes, whatever `now` is, and an accepted date
// written back in our own form reads as the same instant (ISO 8601 cut to
// whole seconds or milliseconds, as the writers promise). The calendar
// arithmetic under both is checked on the input's first eight bytes taken
// as a clock value: fields and back must give the very same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/calendar_fields.hpp"
#include "platform/data/http_date.hpp"
#include "platform/data/iso8601.hpp"

using namespace qel;
using platform::SystemTime;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Rounding down to a whole second below the clock's first second leaves its
// range: such a time has no written form that reads back.
bool hasWholeSecondBelow(SystemTime time) { return time >= SystemTime::min() + seconds(1); }

void checkIso8601(std::string_view text) {
  auto time = platform::parseIso8601(text);
  if (!time || !hasWholeSecondBelow(*time)) return;
  auto whole = platform::parseIso8601(platform::formatIso8601(*time));
  fuzz::require(whole.has_value() && floor<seconds>(*whole) == floor<seconds>(*time) &&
                *whole == floor<seconds>(*whole));
  auto millis = platform::parseIso8601(platform::formatIso8601WithMilliseconds(*time));
  fuzz::require(millis.has_value() && floor<milliseconds>(*millis) == floor<milliseconds>(*time) &&
                *millis == floor<milliseconds>(*millis));
}

void checkHttpDate(std::string_view text, SystemTime now) {
  auto time = platform::parseHttpDate(text, now);
  if (!time) return;
  auto again = platform::parseHttpDate(platform::formatHttpDate(*time), now);
  fuzz::require(again.has_value() && *again == *time);
}

void checkCalendar(SystemTime time) {
  const auto fields = platform::utcCalendarFields(time);
  auto again = platform::timeFromUtcCalendarFields(fields);
  fuzz::require(again.has_value() && *again == time);
  const int weekday = platform::utcWeekday(time);
  fuzz::require(weekday >= 0 && weekday <= 6);
}

}  // namespace

QEL_FUZZ_TARGET(dates, data, size) {
  const auto text = fuzz::asText(data, size);
  checkIso8601(text);

  // 2024-06-01T00:00:00Z, then the ends of the clock's range.
  checkHttpDate(text, SystemTime(seconds(1'717'200'000)));
  checkHttpDate(text, SystemTime::min());
  checkHttpDate(text, SystemTime::max());

  if (size >= 8) {
    std::int64_t ticks = 0;
    std::memcpy(&ticks, data, sizeof ticks);
    const SystemTime time{SystemTime::duration(ticks)};
    checkCalendar(time);
    checkHttpDate(text, time);
  }
  return 0;
}
