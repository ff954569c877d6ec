/*
 * Checks outgoing data messages and participant texts, returning the first failure as a RoomError
 * or nullopt when everything passes.
 */
#include "platform/room/room_validation.hpp"

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"

namespace qel::platform::room {

std::optional<RoomError> validateOutgoingData(const OutgoingData& data, std::size_t maximumPayloadBytes) {
  // A null payload counts as zero bytes, so it passes under every limit.
  const std::size_t size = data.payload ? data.payload->size() : 0;
  // The limit itself is allowed: with 16384, a payload of 16384 bytes passes and one of 16385
  // fails. Size is tested before the texts, so a message wrong in both ways reports
  // payloadTooLarge.
  if (size > maximumPayloadBytes) {
    return RoomError(RoomErrorCode::payloadTooLarge,
                     fmt::format("data message of {} bytes is over the limit of {} bytes", size, maximumPayloadBytes));
  }
  if (!isValidUtf8(data.options.topic)) return RoomError(RoomErrorCode::invalidText, "data topic is not valid UTF-8");
  for (const auto& identity : data.options.destinationIdentities) {
    if (!isValidUtf8(identity)) return RoomError(RoomErrorCode::invalidText, "destination identity is not valid UTF-8");
  }
  return std::nullopt;
}

std::optional<RoomError> validateParticipantTexts(const std::optional<std::string>& name,
                                                  const std::optional<ParticipantAttributes>& attributes) {
  if (name && !isValidUtf8(*name)) return RoomError(RoomErrorCode::invalidText, "participant name is not valid UTF-8");
  if (attributes) {
    for (const auto& [key, value] : *attributes) {
      if (!isValidUtf8(key) || !isValidUtf8(value)) {
        return RoomError(RoomErrorCode::invalidText, "participant attribute is not valid UTF-8");
      }
    }
  }
  return std::nullopt;
}

}  // namespace qel::platform::room
