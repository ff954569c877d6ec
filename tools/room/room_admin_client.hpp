// The admin calls of a room server, as a local service makes them:
//
// - registerRoomGrant: a grant (token -> room, identity, name, attributes
//   such as "qel.role", permissions) before the service hands the token
//   out. The room is made when it is new.
// - sendRoomData: one data message into an existing room, as the service
//   itself: every participant there gets it with no sender (its review
//   notices, say). The payload is at most 4 KiB
//   (wire::kMaxServerDataPayloadBytes) and within the room's own limit.
//
// The secret goes only to the server, never to a log.
//
//   auto done = registerRoomGrant({"127.0.0.1", port}, secret, token, grant);
//   auto sent = sendRoomData({"127.0.0.1", port}, secret, "review", "editorial/review", bytes);
//
// Threads: each call blocks the caller until the server answers or the
// timeout passes; it runs its connection on a queue of its own. Any thread
// but that of a loop the call would need.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/room/loopback_room.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::room_server {

struct RoomAdminTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// Errors are one line: the server refused the call (a wrong secret, a text
// it does not take, a room it does not have), the call is over its limits,
// or the server could not be reached in time.
std::expected<void, std::string> registerRoomGrant(const RoomAdminTarget& target, const std::string& secret,
                                                   const std::string& token, const platform::room::LoopbackGrant& grant,
                                                   platform::Duration timeout = std::chrono::seconds(10));

std::expected<void, std::string> sendRoomData(const RoomAdminTarget& target, const std::string& secret,
                                              const std::string& room, const std::string& topic,
                                              std::span<const std::uint8_t> payload,
                                              platform::Duration timeout = std::chrono::seconds(10));

}  // namespace qel::room_server
