#include "conference/chat_service.hpp"

#include <utility>

#include "conference/room_metadata.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

void ChatService::attach(const std::shared_ptr<platform::room::Room>& room) {
  room_ = room;
  commentStore_.reset();
}

void ChatService::configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID, std::string token) {
  const auto room = room_.lock();
  if (!room) return;
  auto canonicalRoom = services::canonicalRoomID(roomID);
  if (!canonicalRoom) canonicalRoom = roomIDFromRoomMetadata(room->metadata());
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
