// The rooms file of qel_room: rooms and grants to start with.
//
//   {
//     "max_data_payload_bytes": 16384,
//     "rooms": [{"name": "review", "metadata": "optional text"}],
//     "grants": [{"token": "…", "room": "review", "identity": "viewer-1",
//                 "name": "Viewer", "attributes": {"qel.role": "viewer"},
//                 "permissions": {"can_publish": true, "can_publish_data": true,
//                                 "can_subscribe": true, "can_update_metadata": false}}]
//   }
//
// Every member but "rooms"/"grants" entries' "name", "room", "identity" and
// "token" is optional; a grant's room is made when the file does not list
// it. Unknown members are refused, so a misspelt one is noticed.
//
// Thread note: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "room/room_server_options.hpp"

namespace qel::room_server {

// Errors are one line, naming the member at fault.
std::expected<RoomConfig, std::string> parseRoomConfig(std::string_view text);

}  // namespace qel::room_server
