#include "conference/chat_service.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

namespace {

// The first of the room metadata's "room_id", "roomId", "id" and "room"
// that holds a canonical room identifier.
std::optional<std::string> chatRoomIDFromMetadata(const std::optional<std::string>& metadata) {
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

}  // namespace

void ChatService::attach(const std::shared_ptr<platform::room::Room>& room) {
  room_ = room;
  commentStore_.reset();
}

void ChatService::configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID, std::string token) {
  const auto room = room_.lock();
  if (!room) return;
  auto canonicalRoom = services::canonicalRoomID(roomID);
  if (!canonicalRoom) canonicalRoom = chatRoomIDFromMetadata(room->metadata());
  if (!canonicalRoom || token.empty()) return;
  commentStore_ = CommentStoreConfiguration{
      .apiBaseURL = std::move(apiBaseURL), .roomID = std::move(*canonicalRoom), .serviceToken = std::move(token)};
}

void ChatService::updateServiceToken(const std::string& token) {
  if (token.empty() || !commentStore_) return;
  commentStore_->serviceToken = token;
}

void ChatService::detach() {
  room_.reset();
  commentStore_.reset();
}

}  // namespace qel::conference
