// HTTP dates (RFC 7231 section 7.1.1.1).
//
// Written as IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
// Read in all three forms a server may send:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names are case-sensitive, the layout exact (no extra blanks; callers trim
// the header value). The weekday must be a real day name but is not checked
// against the date, as RFC 7231 leaves that to the sender. Out-of-range
// fields (month names aside from the twelve, 30 February, hour 24, second 60)
// give no value.
//
// RFC 850's two-digit year is placed in the century that puts it no more
// than 50 years after `now` (RFC 7231's rule).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/calendar_fields.hpp"

namespace qel::platform {

std::string formatHttpDate(SystemTime time);

std::optional<SystemTime> parseHttpDate(std::string_view text, SystemTime now);
// As above with the wall clock's current time as `now`.
std::optional<SystemTime> parseHttpDate(std::string_view text);

}  // namespace qel::platform
