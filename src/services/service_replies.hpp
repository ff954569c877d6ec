// Readers of the parts of a service reply that every request shares: the
// error body, the message shown for a refusal, and the "Retry-After" hint.
// They take the bytes as received and never fail loudly: what cannot be read
// is absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/calendar_fields.hpp"

namespace qel::services {

// The JSON object of a refusal: five optional texts. Members that are not
// strings are absent; empty texts count as present.
struct ServiceErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> region;
  std::optional<std::string> reason;

  // Absent when the body is no JSON object, or when none of "error",
  // "message" and "code" is present ("region" and "reason" alone make no
  // body).
  static std::optional<ServiceErrorBody> parse(std::string_view body);

  bool hasCode(std::string_view expected) const { return code.has_value() && *code == expected; }
};

// The refusal's text for the user: a "message" member that is not blank,
// else an "error" member that is not blank (returned untrimmed); absent
// otherwise, and for bodies that are no JSON object.
std::optional<std::string> errorMessage(std::string_view body);

// The longest wait a service hint can ask for. Hints are used in full below
// it; a hint beyond it (a 32-bit number of seconds, a date centuries ahead)
// would leave the range of the clocks the wait is measured on.
inline constexpr double kLongestRetryAfterSeconds = 86'400;

// Seconds to wait from a "Retry-After" header: a whole number of seconds (an
// optional "+", digits, at most 2^32 - 1; "-0" reads as 0), raised to at
// least 1, or an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") counted from
// `now`, raised to at least 1. Spaces and tabs around the value are ignored.
// An absent or unreadable header gives `defaultSeconds` unchanged. Hints are
// limited to kLongestRetryAfterSeconds.
double parseRetryAfterHeader(const std::optional<std::string>& header, double defaultSeconds,
                             platform::SystemTime now);

}  // namespace qel::services
