/*
 * Formats and parses HTTP dates by way of CalendarFields. The parser picks a layout from the day
 * name, and one reader per layout fills the fields while moving a shared DateTextScanner along.
 * The readers check layout only; field ranges are left to timeFromUtcCalendarFields, which each
 * successful read passes through last.
 */
#include "platform/data/http_date.hpp"

#include <fmt/format.h>

#include "platform/data/date_text_scanner.hpp"

namespace qel::platform {

namespace {

// Ordered from Sunday because formatHttpDate indexes it with utcWeekday, where 0 is Sunday.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> readMonth(DateTextScanner& scan) {
  auto index = scan.oneOf(kMonthNames);
  if (!index) return std::nullopt;
  // Table indexes start at 0 and calendar months at 1, so "Nov" at index 10 becomes 11.
  return *index + 1;
}

// "HH:MM:SS" into `f`.
bool readTimeOfDay(DateTextScanner& scan, CalendarFields& f) {
  auto hour = scan.digits(2);
  if (!hour || !scan.accept(':')) return false;
  auto minute = scan.digits(2);
  if (!minute || !scan.accept(':')) return false;
  auto second = scan.digits(2);
  if (!second) return false;
  // Stored only once the whole time has been read, so a failed read leaves `f` as it was.
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" after the day name.
std::optional<CalendarFields> readImfFixdate(DateTextScanner& scan) {
  CalendarFields f;
  if (!scan.accept(", ")) return std::nullopt;
  auto day = scan.digits(2);
  if (!day || !scan.accept(' ')) return std::nullopt;
  auto month = readMonth(scan);
  if (!month || !scan.accept(' ')) return std::nullopt;
  auto year = scan.digits(4);
  if (!year || !scan.accept(' ') || !readTimeOfDay(scan, f)) return std::nullopt;
  // The text must end here, so anything after the zone, even a blank, rejects the date.
  if (!scan.accept(" GMT") || !scan.atEnd()) return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT" after the day name.
std::optional<CalendarFields> readRfc850(DateTextScanner& scan, int nowYear) {
  CalendarFields f;
  if (!scan.accept(", ")) return std::nullopt;
  auto day = scan.digits(2);
  if (!day || !scan.accept('-')) return std::nullopt;
  auto month = readMonth(scan);
  if (!month || !scan.accept('-')) return std::nullopt;
  auto twoDigitYear = scan.digits(2);
  if (!twoDigitYear || !scan.accept(' ') || !readTimeOfDay(scan, f)) return std::nullopt;
  if (!scan.accept(" GMT") || !scan.atEnd()) return std::nullopt;
  // Same last two digits, at most 50 years ahead of now.
  int year = nowYear - nowYear % 100 + *twoDigitYear;
  // With nowYear 2024, "74" gives 2074 and stays, being exactly 50 years ahead, while "94" gives
  // 2094 and drops to 1994.
  if (year > nowYear + 50) year -= 100;
  f.year = year;
  f.month = *month;
  f.day = *day;
  return f;
}

// "Sun Nov  6 08:49:37 1994" after the day name.
std::optional<CalendarFields> readAsctime(DateTextScanner& scan) {
  CalendarFields f;
  if (!scan.accept(' ')) return std::nullopt;
  auto month = readMonth(scan);
  if (!month || !scan.accept(' ')) return std::nullopt;
  // The day is two digits or a blank and one digit.
  auto day = scan.accept(' ') ? scan.digits(1) : scan.digits(2);
  if (!day || !scan.accept(' ') || !readTimeOfDay(scan, f) || !scan.accept(' ')) return std::nullopt;
  // The year comes last in this layout and no zone follows; the fields are taken as UTC like those
  // of the other two.
  auto year = scan.digits(4);
  if (!year || !scan.atEnd()) return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  return f;
}

}  // namespace

std::string formatHttpDate(SystemTime time) {
  const CalendarFields f = utcCalendarFields(time);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[utcWeekday(time)], f.day,
                     kMonthNames[f.month - 1], f.year, f.hour, f.minute, f.second);
}

std::optional<SystemTime> parseHttpDate(std::string_view text, SystemTime now) {
  std::optional<CalendarFields> fields;
  // The long day names begin with the short ones, so they are tried first.
  DateTextScanner longForm(text);
  DateTextScanner shortForm(text);
  // A failed oneOf consumes nothing, but a match moves past the name, so each reader starts right
  // behind it.
  if (longForm.oneOf(kLongDayNames)) {
    fields = readRfc850(longForm, utcCalendarFields(now).year);
  } else if (shortForm.oneOf(kDayNames)) {
    // Copied before the first attempt, since readImfFixdate may move its scanner before it fails.
    // For "Sun Nov  6 ..." it fails at the missing comma, and readAsctime then starts from the
    // copy, just after "Sun".
    DateTextScanner asctimeForm = shortForm;
    fields = readImfFixdate(shortForm);
    if (!fields) fields = readAsctime(asctimeForm);
  }
  if (!fields) return std::nullopt;
  return timeFromUtcCalendarFields(*fields);
}

std::optional<SystemTime> parseHttpDate(std::string_view text) {
  return parseHttpDate(text, std::chrono::system_clock::now());
}

}  // namespace qel::platform
