#include "conference/room_metadata.hpp"

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

std::optional<std::string> roomIDFromRoomMetadata(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  const auto parsed = platform::parseJson(*metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const char* key : {"room_id", "roomId", "id", "room"}) {
    const auto* member = platform::findJsonMember(*parsed, key);
    if (!member || !member->is_string()) continue;
    if (auto canonical = services::canonicalRoomID(member->get<std::string>())) return canonical;
  }
  return std::nullopt;
}

}  // namespace qel::conference
