// The checks every room applies to what a participant sends, on the client
// before a message leaves and again by a service that does not trust its
// clients.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/room/room_connection.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_types.hpp"

namespace qel::platform::room {

// payloadTooLarge over `maximumPayloadBytes`; invalidText for a topic or a
// destination identity that is not UTF-8.
std::optional<RoomError> validateOutgoingData(const OutgoingData& data, std::size_t maximumPayloadBytes);

// invalidText for a name, attribute key or value that is not UTF-8.
std::optional<RoomError> validateParticipantTexts(const std::optional<std::string>& name,
                                                  const std::optional<ParticipantAttributes>& attributes);

}  // namespace qel::platform::room
