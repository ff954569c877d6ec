// What one row of the chat list shows, as plain values: the shown name and
// text, the role badge, marker and timecode, the resolved line, the action
// strip, the reactions and the time. The row widget draws these and decides
// nothing itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conference/chat/chat_message.hpp"
#include "conference/editorial/editorial_review_fields.hpp"

namespace qel::app {

// Which of the row's handlers its host passes; an absent one hides its control.
struct ChatRowHandlers {
  bool reply = false;
  bool resolve = false;
  bool report = false;
  bool hideSender = false;
};

struct ChatBubbleContent {
  std::string author;         // the sender's shown name, masked
  std::string role;           // upper-cased
  std::string shortIdentity;  // ChatMessage::shortSenderIdentity
  std::string text;           // ChatMessage::displayText
  bool isBareMarker = false;  // drawn italic at half opacity
  bool isLocal = false;
  bool isReply = false;
  // The accent bar and the flag: a marker has both, in its colour or, without
  // one, in white 0.6. A message that is no marker has neither.
  bool isMarker = false;
  std::optional<conference::EditorialMarkerColor> markerColor;
  std::string flagAccessibilityLabel;  // "Red marker"; " marker" without a colour
  std::optional<std::string> timecode;
  std::optional<std::string> resolvedLine;  // "Resolved by Ana" or "Resolved"
  bool showsActionStrip = false;
  std::optional<std::string> replyAction;    // "Reply"
  std::optional<std::string> resolveAction;  // "Resolve" or "Reopen"
  bool showsMoreMenu = false;
  std::vector<std::string> moreMenuItems;  // "Report message", "Hide messages from …"
  std::vector<std::string> reactions;      // "👍 3", in ascending string order of the emoji
  std::string time;                        // "HH:mm", local time
  double opacity = 1.0;                    // 0.6 once resolved

  static ChatBubbleContent make(const conference::ChatMessage& message, bool isLocal, bool isReply,
                                ChatRowHandlers handlers);

  friend bool operator==(const ChatBubbleContent&, const ChatBubbleContent&) = default;
};

inline constexpr const char* kChatMoreMenuLabel = "More";
inline constexpr const char* kChatMoreMenuAccessibilityLabel = "More actions for this message";

// "HH:mm" of `time` on the local clock.
std::string chatLocalTime(platform::SystemTime time);

}  // namespace qel::app
