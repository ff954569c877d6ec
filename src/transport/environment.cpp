/*
 * Copies the process environment into a map and reads bounded integers from such a map.
 * integerSetting() looks the key up, has parseIntegerSetting() judge the text, and clamps whatever
 * results, so bad text ends as the default rather than as an error.
 */
#include "transport/environment.hpp"

#include <algorithm>
#include <limits>

extern char** environ;  // NOLINT: POSIX

namespace qel::transport {

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first '=', so a value may itself contain more of them.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::int64_t> parseIntegerSetting(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number: its range reaches one further, so the
  // smallest 64-bit integer parses too.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds towards zero,
    // so after 922337203685477580 a digit 8 still fits and a 9 is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The smallest integer has no positive counterpart, so it is accepted only with a minus sign.
  if (value == lowest) return std::nullopt;
  return -value;
}

std::int64_t integerSetting(const Environment& environment, std::string_view key, const IntegerSetting& setting) {
  std::int64_t value = setting.defaultValue;
  if (const auto it = environment.find(key); it != environment.end()) {
    value = parseIntegerSetting(it->second).value_or(setting.defaultValue);
  }
  // The default is clamped too; minimum must not exceed maximum.
  return std::clamp(value, setting.minimum, setting.maximum);
}

}  // namespace qel::transport
