#include "conference/chat_service.hpp"

#include <utility>

namespace qel::conference {

void ChatService::attach(const std::shared_ptr<platform::room::Room>& room) { room_ = room; }

void ChatService::configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID,
                                        std::string token) {
  commentStore_ = CommentStoreConfiguration{
      .apiBaseURL = std::move(apiBaseURL), .roomID = std::move(roomID), .serviceToken = std::move(token)};
}

void ChatService::updateServiceToken(const std::string& token) {
  if (token.empty() || !commentStore_) return;
  commentStore_->serviceToken = token;
}

void ChatService::detach() { room_.reset(); }

}  // namespace qel::conference
