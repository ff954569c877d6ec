// The chat panel's own texts and decisions, as functions of a chat snapshot:
// the header's export button and count badge, the list's empty texts, which
// rows are the local user's, where the list scrolls, and the error banner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/conference/chat_view_state.hpp"

namespace qel::app {

enum class ChatEmptyText {
  none,
  noComments,  // docked, nothing visible: "No comments yet"
  noMessages,  // no message at all: "No messages yet"
};

inline constexpr const char* kChatTitle = "CHAT";
inline constexpr const char* kChatNoCommentsText = "No comments yet";
inline constexpr const char* kChatNoMessagesText = "No messages yet";
inline constexpr const char* kChatExportHelp = "Export timecoded review notes as CSV";
inline constexpr const char* kChatExportAccessibilityLabel = "Export review notes";
inline constexpr const char* kChatCloseAccessibilityLabel = "Close chat";
inline constexpr const char* kChatDismissTitle = "Dismiss";
inline constexpr const char* kChatExportFileName = "editorial-review-notes";
inline constexpr double kChatScrollSeconds = 0.15;

struct ChatPanelContent {
  // The export buttons and the count badge need a visible message.
  bool showsExport = false;
  std::optional<std::string> countBadge;
  std::string countAccessibilityLabel;  // "2 messages"
  ChatEmptyText emptyText = ChatEmptyText::none;
  std::optional<std::string> errorText;

  static ChatPanelContent make(const ChatViewState& state, bool docked);

  friend bool operator==(const ChatPanelContent&, const ChatPanelContent&) = default;
};

// The message is the local participant's: the service's identity when it
// knows one, else the panel's `localUserId`.
bool chatMessageIsLocal(const conference::ChatMessage& message, const ChatViewState& state,
                        const std::string& localUserId);

// Where the list scrolls once the number of messages changed from
// `previousCount`: the last message's row, none when it is not shown (its
// sender is hidden) or nothing changed.
std::optional<conference::ChatEntityKey> chatScrollTarget(std::size_t previousCount, const ChatViewState& state);
// Ease-out over 0.15 s, except docked with reduce motion on.
bool chatScrollIsAnimated(bool docked, bool reduceMotion);

}  // namespace qel::app
