/*
 * Reads a TimestampMode from JSON bytes through the shared document reader, yielding the value or
 * a JsonError.
 */
#include "profile/timestamp_mode.hpp"

#include "contract/json_fields.hpp"

namespace qel::native::transport_core::profile {

std::expected<TimestampMode, contract::JsonError> readTimestampMode(std::span<const std::uint8_t> bytes) {
  return contract::readDocument<TimestampMode>(bytes);
}

}  // namespace qel::native::transport_core::profile
