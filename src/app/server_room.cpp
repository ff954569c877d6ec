#include "app/server_room.hpp"

#include "app/loopback_server_room.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

std::shared_ptr<platform::room::Room> makeServerRoom(const std::string& serverURL, const std::string& token,
                                                     platform::room::RoomLink& networkLink, platform::RunLoop* strand) {
  if (serverURL.starts_with(kNetworkServerURLScheme)) {
    // An empty token could never be admitted; say so before dialling.
    if (token.empty()) return nullptr;
    return platform::room::Room::create(networkLink, strand);
  }
  return makeLoopbackServerRoom(serverURL, token, strand);
}

}  // namespace qel::app
