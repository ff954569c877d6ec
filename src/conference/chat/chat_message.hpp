// One line of a room's chat: a chat line, a timecoded review comment, a
// marker at a timecode or a reply, with the pure rules the chat service and
// the chat list derive from it (reply key, threads, shown name and text,
// bounds, reaction cleaning) and its keyed coding for the local history.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/editorial/chat_entity_key.hpp"
#include "conference/editorial/editorial_review_fields.hpp"
#include "platform/data/calendar_fields.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

// The text a bare marker shows.
inline constexpr std::string_view markerPlaceholderText = "Marker";
// Between a guest's signature and the text it signs: space, U+00B7, space.
inline constexpr std::string_view guestSignatureSeparator = " \u00B7 ";

struct ChatMessage {
  // Emoji → identities in the order they reacted.
  using Reactions = std::map<std::string, std::vector<std::string>>;

  static constexpr std::size_t kMaximumIdentifierUnits = 160;
  static constexpr std::size_t kMaximumRoleUnits = 32;
  static constexpr std::size_t kMaximumTextUnits = 4000;
  static constexpr std::size_t kMaximumReactionIdentities = 64;

  std::string wireID;
  std::string senderId;
  std::string senderName;
  std::string senderRole = "participant";
  std::string text;
  platform::SystemTime timestamp;
  std::optional<std::string> timecode;
  Reactions reactions;
  EditorialReviewFields review;
  bool resolved = false;
  std::optional<std::string> resolvedBy;

  ChatMessage() = default;
  // Holds the values given, except that the timecode passes the timecode
  // rule (trimmed HH:MM:SS:FF or HH:MM:SS;FF, else none) and `resolvedBy`
  // is kept only on a resolved message.
  ChatMessage(std::string wireID, std::string senderId, std::string senderName, std::string senderRole,
              std::string text, platform::SystemTime timestamp, std::optional<std::string> timecode,
              Reactions reactions, EditorialReviewFields review, bool resolved, std::optional<std::string> resolvedBy);

  ChatEntityKey id() const { return ChatEntityKey{senderId, wireID}; }
  // What a reply carries as "parentKey" (ChatEntityKey::text).
  std::string replyKey() const { return id().text(); }

  // The sender's name as shown, masked: for a guest (identity "viewer-…"
  // whose name is its identity) the signature before " · " when it has 1 to
  // 64 characters, else the room's name.
  std::string displaySenderName() const;
  // "Marker" for a bare marker; a guest's text without its signature;
  // otherwise the text as stored (masked when the message was made).
  std::string displayText() const;
  bool isBareMarker() const;
  // The identity when it has at most 16 characters, else its first 4, "…"
  // and its last 8.
  std::string shortSenderIdentity() const;

  // Identifiers and name 1 to 160 UTF-16 units, role 1 to 32, text non-empty
  // once trimmed and at most 4000 units as stored.
  bool isWellFormed() const;

  // Only the six reaction emoji; per emoji the first 64 distinct identities
  // of 1 to 160 units, in order (an emoji whose list empties stays).
  ChatMessage sanitizingReactions() const;
  // A copy with `identity` listed under `emoji`; unchanged for an emoji
  // outside the six, an identity already listed or a full list of 64.
  ChatMessage addingReaction(const std::string& emoji, const std::string& identity) const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatThreadRow {
  ChatMessage message;
  bool isReply = false;

  friend bool operator==(const ChatThreadRow&, const ChatThreadRow&) = default;
};

// The chat list's rows: each top-level message followed by the replies of
// its thread, in list order. A reply is filed under the root its parent
// links reach within nine ancestors; a message whose walk ends on a message
// that is itself filed elsewhere (too deep a chain, a loop) stands at the
// top level rather than vanish from the list.
std::vector<ChatThreadRow> chatThreadRows(const std::vector<ChatMessage>& messages);

// Keyed coding: "id", "senderId", "senderName", "senderRole", "text",
// "timestamp" (ISO 8601, UTC, whole seconds), "timecode", "reactions",
// "kind" ("marker"), "markerColor", "parentKey", "resolved" (only true),
// "resolvedBy". Optional members are written only when present.
platform::Json toJson(const ChatMessage& message);
// None when a required member is missing or any member has the wrong type.
std::optional<ChatMessage> chatMessageFromJson(const platform::Json& object);

}  // namespace qel::conference
