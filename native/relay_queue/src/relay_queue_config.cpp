/*
 * Builds the limits of a relay queue, from explicit values or from two environment variables. Text
 * from the environment is checked as UTF-8, trimmed, parsed as a decimal number and clamped to its
 * range, and then goes through RelayQueueConfig::make like any other value. make raises a zero
 * count or byte limit to 1 and derives a hard limit from each, which is never below the soft one.
 */
#include "relay_queue/relay_queue_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/data/utf8_validation.hpp"

namespace qel::native {

namespace {

constexpr std::uint64_t defaultMaxBytes = 33554432;
constexpr std::uint64_t minMaxBytes = 1048576;
constexpr std::uint64_t maxMaxBytes = 268435456;
constexpr std::uint64_t defaultMaxAgeMs = 250;
constexpr std::uint64_t minMaxAgeMs = 50;
constexpr std::uint64_t maxMaxAgeMs = 2000;
constexpr std::size_t hardCapacityCap = 4096;

template <class T>
T saturatingDouble(T value) {
  // Compares before multiplying, because an unsigned product past the maximum would wrap round to
  // a small number.
  return value > std::numeric_limits<T>::max() / 2 ? std::numeric_limits<T>::max() : value * 2;
}

// Unicode white space (the White_Space property), as UTF-8: values set by
// hand or by tools may carry a non-breaking or ideographic space as well
// as ASCII ones.
constexpr std::string_view whiteSpace[] = {" ",
                                           "\t",
                                           "\n",
                                           "\v",
                                           "\f",
                                           "\r",
                                           "\xC2\x85",
                                           "\xC2\xA0",
                                           "\xE1\x9A\x80",
                                           "\xE2\x80\x80",
                                           "\xE2\x80\x81",
                                           "\xE2\x80\x82",
                                           "\xE2\x80\x83",
                                           "\xE2\x80\x84",
                                           "\xE2\x80\x85",
                                           "\xE2\x80\x86",
                                           "\xE2\x80\x87",
                                           "\xE2\x80\x88",
                                           "\xE2\x80\x89",
                                           "\xE2\x80\x8A",
                                           "\xE2\x80\xA8",
                                           "\xE2\x80\xA9",
                                           "\xE2\x80\xAF",
                                           "\xE2\x81\x9F",
                                           "\xE3\x80\x80"};

std::string_view trimmedWhiteSpace(std::string_view text) {
  // Passes repeat until one removes nothing, since the table is tried in a fixed order: for a tab
  // followed by a space, the first pass takes the tab and only the second takes the space. Text
  // made up of white space alone ends empty.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string_view space : whiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::uint64_t environmentLimit(const char* name, std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  const std::string_view text(raw);
  if (!platform::isValidUtf8(text)) return fallback;
  const auto value = parse_queue_limit_value(text);
  // Text that is not a number yields the default, while a number out of range moves to the nearest
  // bound: for the age, "abc" gives 250, "10" gives 50 and "5000" gives 2000.
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

}  // namespace

std::optional<std::uint64_t> parse_queue_limit_value(std::string_view text) {
  text = trimmedWhiteSpace(text);
  // One plus sign is accepted, directly before the digits: "+5" gives 5, but "++5" and "+ 5" are
  // refused in the loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before the step is taken. With 1844674407370955161 so far, a digit 5
    // still fits exactly, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RelayQueueConfig RelayQueueConfig::make(std::size_t capacity, std::uint64_t max_bytes,
                                        std::chrono::nanoseconds max_age) {
  RelayQueueConfig config;
  config.capacity = std::max<std::size_t>(capacity, 1);
  config.max_bytes = std::max<std::uint64_t>(max_bytes, 1);
  // Twice the soft limit, capped, yet never under the soft limit itself: 300 gives 600, 3000 gives
  // 4096, and 5000 stays 5000 although it exceeds the cap.
  config.hard_capacity = std::max(std::min(saturatingDouble(config.capacity), hardCapacityCap), config.capacity);
  config.hard_max_bytes = std::max(std::min(saturatingDouble(config.max_bytes), maxMaxBytes), config.max_bytes);
  config.max_age = max_age;
  return config;
}

RelayQueueConfig RelayQueueConfig::from_environment(std::size_t capacity) {
  const auto maxBytes = environmentLimit("QEL_NATIVE_RELAY_QUEUE_MAX_BYTES", defaultMaxBytes, minMaxBytes, maxMaxBytes);
  const auto maxAgeMs =
      environmentLimit("QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS", defaultMaxAgeMs, minMaxAgeMs, maxMaxAgeMs);
  return make(capacity, maxBytes, std::chrono::milliseconds(maxAgeMs));
}

}  // namespace qel::native
