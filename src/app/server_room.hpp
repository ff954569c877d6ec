// The room a join's description names by its server URL, on the backend
// its scheme asks for: "qel-room://HOST:PORT/<room>" is a room service in
// another process (qel_room), reached through a network room link;
// "loopback://room-service/<room>" is the in-process loopback room that
// admits the description's token (tests on one process).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel::platform {
class RunLoop;
}
namespace qel::platform::room {
class Room;
class RoomLink;
}  // namespace qel::platform::room

namespace qel::app {

inline constexpr std::string_view kNetworkServerURLScheme = "qel-room://";

// A room (not yet connected) on `strand` (null: a strand of its own), or
// null when the URL names neither kind of room service. `networkLink`
// carries every network room; the URL is dialled when the room connects.
std::shared_ptr<platform::room::Room> makeServerRoom(const std::string& serverURL, const std::string& token,
                                                     platform::room::RoomLink& networkLink,
                                                     platform::RunLoop* strand = nullptr);

}  // namespace qel::app
