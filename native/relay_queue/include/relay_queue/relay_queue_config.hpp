// Limits of a relay queue. The legacy policy uses only `capacity`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::native {

struct RelayQueueConfig {
  std::size_t capacity = 1;            // soft limit on queued records
  std::uint64_t max_bytes = 1;         // soft limit on queued bytes
  std::size_t hard_capacity = 1;       // count limit for priority records
  std::uint64_t hard_max_bytes = 1;    // byte limit for priority records
  std::chrono::nanoseconds max_age{};  // queued records older than this are purged

  // The publisher's configuration: `capacity` (already normalised) plus the
  // byte and age limits from QEL_NATIVE_RELAY_QUEUE_MAX_BYTES and
  // QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS.
  static RelayQueueConfig from_environment(std::size_t capacity);

  // Capacity and byte limit raised to at least 1; the hard limits are twice
  // the soft ones, capped (4096 records, 256 MiB) but never below them.
  static RelayQueueConfig make(std::size_t capacity, std::uint64_t max_bytes, std::chrono::nanoseconds max_age);

  friend bool operator==(const RelayQueueConfig&, const RelayQueueConfig&) = default;
};

// An environment value as an unsigned decimal: white space trimmed, one
// optional leading "+"; signs alone, "-", other characters and overflow give
// nothing.
std::optional<std::uint64_t> parse_queue_limit_value(std::string_view text);

}  // namespace qel::native
