/*
 * Gives each RoomErrorCode a fixed English name, which also serves as the message of a RoomError
 * built from a code alone.
 */
#include "platform/room/room_error.hpp"

#include <string>

namespace qel::platform::room {

std::string_view roomErrorCodeName(RoomErrorCode code) {
  switch (code) {
    case RoomErrorCode::notConnected: return "not connected";
    case RoomErrorCode::payloadTooLarge: return "payload too large";
    case RoomErrorCode::publishFailed: return "publish failed";
    case RoomErrorCode::invalidText: return "invalid text";
    case RoomErrorCode::notPermitted: return "not permitted";
    case RoomErrorCode::unknownToken: return "unknown token";
    case RoomErrorCode::unknownRoom: return "unknown room";
    case RoomErrorCode::alreadyConnected: return "already connected";
    case RoomErrorCode::switchFailed: return "switch failed";
    case RoomErrorCode::subscribeFailed: return "subscribe failed";
    case RoomErrorCode::connectionLost: return "connection lost";
    case RoomErrorCode::removed: return "removed";
    case RoomErrorCode::cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new code is left out.
  return "unknown error";
}

// The name is copied into a std::string because the constructor delegated to takes one.
RoomError::RoomError(RoomErrorCode code) : RoomError(code, std::string(roomErrorCodeName(code))) {}

}  // namespace qel::platform::room
