// The review room identifier a room's metadata text carries. The text is
// trimmed and read as a JSON object; the identifier is the first of its
// "room_id", "roomId" and "id", then its "room" object's "id" and "room_id",
// that is a string trimming to a canonical UUID (services::roomIDFromObject),
// in lower case. Absent for metadata that is empty, no JSON object, or holds
// none.
#pragma once

#include <optional>
#include <string>

namespace qel::conference {

std::optional<std::string> roomIDFromRoomMetadata(const std::optional<std::string>& metadata);

}  // namespace qel::conference
