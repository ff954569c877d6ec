// The chat as the window reads it: a plain copy of the chat service's state,
// built on the main loop whenever the service announces a change and carried
// to the GUI thread inside the player's snapshot.
//
// The draft carries the number of the last edit of the window's field that
// it includes (as the window's other text fields do), so a value that left
// before the latest keystroke never undoes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conference/chat/chat_message.hpp"

namespace qel::conference {
class ChatService;
}

namespace qel::app {

struct ChatViewState {
  // Every message of the chat, hidden senders included: the list scrolls
  // when their number changes, to the last of them.
  std::size_t messageCount = 0;
  std::optional<conference::ChatEntityKey> lastMessageKey;
  // The messages shown (no hidden sender), in list order, and their rows.
  std::vector<conference::ChatMessage> visibleMessages;
  std::vector<conference::ChatThreadRow> rows;
  std::int64_t unreadCount = 0;

  std::string draftText;
  std::uint64_t draftEdit = 0;
  std::optional<conference::ChatMessage> draftReplyTarget;
  std::optional<conference::EditorialMarkerColor> draftMarker;
  std::optional<std::string> draftTimecode;
  bool hasPinnedDraftTime = false;
  bool hasDraftContent = false;
  bool isSendingDraft = false;
  std::optional<std::string> guestSignature;
  std::optional<std::string> lastError;

  std::optional<std::string> localParticipantIdentity;
  // The senders of this chat's messages who are hidden in this room.
  std::set<std::string> hiddenSenders;

  // Main loop only.
  static ChatViewState build(const conference::ChatService& chat, std::uint64_t draftEdit);

  friend bool operator==(const ChatViewState&, const ChatViewState&) = default;
};

}  // namespace qel::app
