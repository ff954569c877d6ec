// The admin call of a room server, as a local service makes it: registers
// a grant (token -> room, identity, name, attributes such as "qel.role",
// permissions) before the service hands the token out. The room is made
// when it is new. The secret goes only to the server, never to a log.
//
//   auto done = registerRoomGrant({"127.0.0.1", port}, secret, token, grant);
//
// Threads: blocks the caller until the server answers or the timeout
// passes; runs its connection on a queue of its own. Any thread but that
// of a loop the call would need.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/room/loopback_room.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::room_server {

struct RoomAdminTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// Errors are one line: the server refused the call (a wrong secret, a text
// it does not take), or could not be reached in time.
std::expected<void, std::string> registerRoomGrant(const RoomAdminTarget& target, const std::string& secret,
                                                   const std::string& token, const platform::room::LoopbackGrant& grant,
                                                   platform::Duration timeout = std::chrono::seconds(10));

}  // namespace qel::room_server
