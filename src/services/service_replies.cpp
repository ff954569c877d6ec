#include "services/service_replies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/http_date.hpp"
#include "platform/data/json.hpp"

namespace qel::services {

namespace {

std::optional<platform::Json> parseObject(std::string_view body) {
  auto parsed = platform::parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> stringMember(const platform::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nonBlankMember(const platform::Json& object, const char* key) {
  auto text = stringMember(object, key);
  if (!text || core::trimmingWhitespaceAndNewlines(*text).empty()) return std::nullopt;
  return text;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "+7", "7", "-0", "-000": a whole number of seconds that fits 32 bits.
std::optional<std::uint64_t> readSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '-') {
    const auto zeros = text.substr(1);
    if (zeros.empty() || zeros.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return 0;
  }
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return value;
}

// Only the fixed-length IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT",
// which is what the service sends; the obsolete forms are not dates here.
bool looksLikeImfFixdate(std::string_view text) {
  return text.size() == 29 && text[3] == ',' && text.ends_with(" GMT");
}

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Seconds since the epoch, rounded down, and the nanoseconds past them;
// neither can overflow at the ends of the clock's range.
std::int64_t wholeSeconds(platform::SystemTime time) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return ns / kNanosecondsPerSecond - (ns % kNanosecondsPerSecond < 0 ? 1 : 0);
}
std::int64_t subsecondNanoseconds(platform::SystemTime time) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const std::int64_t rest = ns % kNanosecondsPerSecond;
  return rest < 0 ? rest + kNanosecondsPerSecond : rest;
}

double clampHint(double seconds) { return std::clamp(seconds, 1.0, kLongestRetryAfterSeconds); }

}  // namespace

std::optional<ServiceErrorBody> ServiceErrorBody::parse(std::string_view body) {
  const auto object = parseObject(body);
  if (!object) return std::nullopt;
  ServiceErrorBody parsed{stringMember(*object, "error"), stringMember(*object, "message"),
                          stringMember(*object, "code"), stringMember(*object, "region"),
                          stringMember(*object, "reason")};
  if (!parsed.error && !parsed.message && !parsed.code) return std::nullopt;
  return parsed;
}

std::optional<std::string> errorMessage(std::string_view body) {
  const auto object = parseObject(body);
  if (!object) return std::nullopt;
  if (auto message = nonBlankMember(*object, "message")) return message;
  return nonBlankMember(*object, "error");
}

double parseRetryAfterHeader(const std::optional<std::string>& header, double defaultSeconds,
                             platform::SystemTime now) {
  if (!header) return defaultSeconds;
  const std::string_view value = trimSpacesAndTabs(*header);
  if (const auto seconds = readSeconds(value)) return clampHint(static_cast<double>(*seconds));
  if (looksLikeImfFixdate(value)) {
    if (const auto date = platform::parseHttpDate(value, now)) {
      // Both ends are valid time points of the same clock, but their
      // difference may not fit its duration: whole seconds and the parts of
      // a second apart.
      const auto until = wholeSeconds(*date) - wholeSeconds(now);
      if (until <= 0) return 1;
      const double exact = static_cast<double>(subsecondNanoseconds(*date) - subsecondNanoseconds(now)) / 1e9;
      return clampHint(static_cast<double>(until) + exact);
    }
  }
  return defaultSeconds;
}

}  // namespace qel::services
