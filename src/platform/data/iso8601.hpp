// ISO 8601 internet date-times (RFC 3339 profile) on the wall clock.
//
// Written in UTC with the designator Z: whole seconds by default
// ("2024-03-05T07:08:09Z"), or with milliseconds where a format asks for
// them ("2024-03-05T07:08:09.125Z"); dropped digits are cut toward the past,
// as calendar fields are.
//
// Read: "YYYY-MM-DDTHH:MM:SS", optionally "." and one or more fraction digits
// (nanoseconds kept, further digits ignored), then "Z" or an offset written
// "+HH:MM" or "+HHMM" (or with "-"). Upper-case "T" and "Z" only, nothing
// before or after. Fields out of range (month 13, 30 February, hour 24,
// second 60, offset hour 24) and dates the clock cannot hold give no value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/calendar_fields.hpp"

namespace qel::platform {

std::string formatIso8601(SystemTime time);
std::string formatIso8601WithMilliseconds(SystemTime time);

std::optional<SystemTime> parseIso8601(std::string_view text);

}  // namespace qel::platform
