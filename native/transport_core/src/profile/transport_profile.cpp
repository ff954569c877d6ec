/*
 * Reads a TransportProfile from JSON bytes through the shared document reader, yielding the value
 * or a JsonError.
 */
#include "profile/transport_profile.hpp"

#include "contract/json_fields.hpp"

namespace qel::native::transport_core::profile {

std::expected<TransportProfile, contract::JsonError> readTransportProfile(std::span<const std::uint8_t> bytes) {
  return contract::readDocument<TransportProfile>(bytes);
}

}  // namespace qel::native::transport_core::profile
