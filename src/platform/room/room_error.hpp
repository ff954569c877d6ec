// Errors of room operations. Each failure a caller may react to differently
// has its own code; the message is for logs and notices and never holds a
// payload.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::platform::room {

enum class RoomErrorCode : std::uint8_t {
  notConnected,      // the room is not connected (also while it reconnects)
  payloadTooLarge,   // a data message over the backend's limit
  publishFailed,     // the service did not take the data message
  invalidText,       // a topic, identity, name or attribute that is not UTF-8
  notPermitted,      // the participant's permissions forbid it
  unknownToken,      // connect: the token names no grant
  unknownRoom,       // connect: the grant names a room that does not exist
  alreadyConnected,  // connect on a room that is not disconnected
  switchFailed,      // camera, microphone or screen share could not change
  subscribeFailed,   // a subscription could not change
  connectionLost,    // the connection dropped and could not be resumed
  removed,           // the service removed this participant or ended the room
  cancelled,         // the room went away before the operation completed
};

std::string_view roomErrorCodeName(RoomErrorCode code);

class RoomError : public std::runtime_error {
 public:
  RoomError(RoomErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit RoomError(RoomErrorCode code);

  RoomErrorCode code() const { return code_; }

 private:
  RoomErrorCode code_;
};

template <class T>
using RoomResult = std::expected<T, RoomError>;

// Completes a room operation: called once, on the room's own strand.
template <class T>
using RoomCompletion = std::move_only_function<void(RoomResult<T>)>;

}  // namespace qel::platform::room
