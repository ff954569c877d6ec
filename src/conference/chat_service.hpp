// Chat and saved review comments of a room.
//
// Holds the room it is attached to and the configuration of the room's
// saved-comments store (service base URL, room identifier, service token);
// sending and receiving messages and loading saved comments arrive later.
//
// Threads: main executor only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/room/room.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::conference {

class ChatService {
 public:
  // Where the room's saved comments are kept.
  struct CommentStoreConfiguration {
    std::string apiBaseURL;
    std::string roomID;  // canonical, lower case
    std::string serviceToken;
    bool operator==(const CommentStoreConfiguration&) const = default;
  };

  ChatService() = default;
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Sent before any observable state of the chat changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // The chat works on `room` (held weakly) from now on; an earlier room's
  // comment store is dropped.
  void attach(const std::shared_ptr<platform::room::Room>& room);
  // Configures the attached room's comment store: the given room identifier
  // when canonical, else the first canonical one of the room metadata's
  // "room_id", "roomId", "id" and "room". No store without an attached
  // room, a room identifier or a token.
  void configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID, std::string token);
  // A non-empty token replaces the configured store's service token; nothing
  // without a configured store.
  void updateServiceToken(const std::string& token);
  // Forgets the guest signature, drops saved-comment work and leaves the room.
  void detach();

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  const std::optional<CommentStoreConfiguration>& commentStore() const { return commentStore_; }

 private:
  platform::Subject<void> objectWillChange_;
  std::weak_ptr<platform::room::Room> room_;
  std::optional<CommentStoreConfiguration> commentStore_;
};

}  // namespace qel::conference
