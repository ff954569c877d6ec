/*
 * Brings the timecode and timestamp of a message into one form. A bad timecode reads as none,
 * while a bad timestamp is replaced by the receiver's time, so a message always has a usable one.
 * Both take the raw member and accept a null pointer for an absent one.
 */
#include "conference/editorial/editorial_wire_values.hpp"

#include <unicode/utf8.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::conference {

namespace {

constexpr double kSecondsFrom1970To2001 = 978307200;
constexpr double kOneDayMilliseconds = 86400000;

// The scalars of `text`; none when it is not UTF-8.
std::optional<std::vector<char32_t>> scalarsOf(std::string_view text) {
  std::vector<char32_t> scalars;
  std::int32_t offset = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    // U8_NEXT moves the offset itself and reports an ill-formed sequence as a negative value.
    if (scalar < 0) return std::nullopt;
    scalars.push_back(static_cast<char32_t>(scalar));
  }
  return scalars;
}

// ^\d{2,3}:\d{2}:\d{2}[:;]\d{2}$ over scalars.
bool isTimecode(const std::vector<char32_t>& scalars) {
  std::size_t hours = 0;
  while (hours < scalars.size() && isUnicodeDecimalDigit(scalars[hours])) ++hours;
  // The exact length is checked before anything behind the hours is read: "01:02:03:04" has 2 hour
  // digits and 11 scalars, so rest[8] is the last one.
  if (hours < 2 || hours > 3 || scalars.size() != hours + 9) return false;
  const auto* rest = scalars.data() + hours;
  const auto digits = [&](std::size_t at) { return isUnicodeDecimalDigit(rest[at]) && isUnicodeDecimalDigit(rest[at + 1]); };
  return rest[0] == U':' && digits(1) && rest[3] == U':' && digits(4) && (rest[6] == U':' || rest[6] == U';') &&
         digits(7);
}

}  // namespace

std::optional<std::string> normalizedEditorialTimecode(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto trimmed = core::trimmingWhitespaceAndNewlines(value->get_ref<const std::string&>());
  const auto scalars = scalarsOf(trimmed);
  if (!scalars || !isTimecode(*scalars)) return std::nullopt;
  // Digits of other scripts are kept as they came, not turned into ASCII.
  return std::string(trimmed);
}

std::int64_t normalizedEditorialTimestamp(const nlohmann::json* value, std::int64_t now) {
  const auto number = editorialNumber(value, true);
  if (!number || !(*number > 0)) return now;
  double milliseconds = *number;
  // The size tells the unit: seconds since 2001, seconds since 1970, or milliseconds. 700000000
  // becomes 1678307200000, and 1700000000 becomes 1700000000000.
  if (milliseconds < 1.2e9) {
    milliseconds = (milliseconds + kSecondsFrom1970To2001) * 1000;
  } else if (milliseconds < 1e10) {
    milliseconds *= 1000;
  }
  const auto nowMilliseconds = static_cast<double>(now);
  // Exactly one day off is still accepted. The check also ties the value to now before it is cast
  // to an integer.
  if (milliseconds < nowMilliseconds - kOneDayMilliseconds || milliseconds > nowMilliseconds + kOneDayMilliseconds) {
    return now;
  }
  return static_cast<std::int64_t>(std::round(milliseconds));
}

}  // namespace qel::conference
