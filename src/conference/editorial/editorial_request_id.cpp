/*
 * A text must pass both the form check and the parser, and spellings that differ only in case then
 * give one identifier.
 */
#include "conference/editorial/editorial_request_id.hpp"

#include "platform/data/uuid.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

std::optional<std::string> canonicalEditorialRequestID(std::string_view text) {
  if (!services::isCanonicalUUIDString(text)) return std::nullopt;
  const auto uuid = platform::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return uuid->lowercaseString();
}

}  // namespace qel::conference
