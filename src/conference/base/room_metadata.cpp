/*
 * Turns a room's metadata text into a review room identifier, with unusable input giving an absent
 * result.
 */
#include "conference/base/room_metadata.hpp"

#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/json.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

std::optional<std::string> roomIDFromRoomMetadata(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(*metadata);
  if (trimmed.empty()) return std::nullopt;
  const auto parsed = platform::parseJson(trimmed);
  // Valid JSON that is an array or a bare number also stops here, since the lookup works on an
  // object.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return services::roomIDFromObject(*parsed);
}

}  // namespace qel::conference
