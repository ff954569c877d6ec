// The room of a join whose description names a loopback room service
// ("loopback://room-service/<room>"): an in-process loopback service that
// holds that room and admits the description's token, the way a room
// server admits the token the service issued. Tests on one process join
// through it; rooms across processes are "qel-room://" (server_room.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qel::platform {
class RunLoop;
}
namespace qel::platform::room {
class Room;
}

namespace qel::app {

inline constexpr std::string_view kLoopbackServerURLPrefix = "loopback://room-service/";

// The room name a loopback server URL names; absent for any other URL or
// an empty name.
std::optional<std::string> loopbackServerRoomName(std::string_view serverURL);

// A room (not yet connected) on `strand` (null: a strand of its own), or
// null when the URL names no loopback room.
std::shared_ptr<platform::room::Room> makeLoopbackServerRoom(const std::string& serverURL, const std::string& token,
                                                             platform::RunLoop* strand = nullptr);

}  // namespace qel::app
