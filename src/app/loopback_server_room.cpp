#include "app/loopback_server_room.hpp"

#include "platform/data/uuid.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

std::optional<std::string> loopbackServerRoomName(std::string_view serverURL) {
  if (!serverURL.starts_with(kLoopbackServerURLPrefix)) return std::nullopt;
  const auto name = serverURL.substr(kLoopbackServerURLPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::shared_ptr<platform::room::Room> makeLoopbackServerRoom(const std::string& serverURL, const std::string& token,
                                                             platform::RunLoop* strand) {
  const auto name = loopbackServerRoomName(serverURL);
  if (!name || token.empty()) return nullptr;
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  try {
    service->createRoom(*name);
    platform::room::LoopbackGrant grant;
    grant.room = *name;
    grant.identity = "player-" + platform::Uuid::generate().lowercaseString().substr(0, 8);
    grant.name = "Player";
    service->registerGrant(token, grant);
  } catch (const std::invalid_argument&) {
    return nullptr;  // a name or token that is not UTF-8
  }
  platform::room::LoopbackRoomLink link(service);
  return platform::room::Room::create(link, strand);
}

}  // namespace qel::app
