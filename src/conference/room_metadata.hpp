// The review room identifier a room's metadata text carries: the first of
// the JSON members "room_id", "roomId", "id" and "room" whose text trims to
// a canonical UUID, in lower case. Absent for metadata that is no JSON
// object or holds none.
#pragma once

#include <optional>
#include <string>

namespace qel::conference {

std::optional<std::string> roomIDFromRoomMetadata(const std::optional<std::string>& metadata);

}  // namespace qel::conference
