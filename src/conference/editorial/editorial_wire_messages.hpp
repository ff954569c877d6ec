// The three messages of the chat topics as a receiver reads them, and the
// writers of resolve events and reactions. The sender of every message is
// the room's report of the participant that sent it; the "senderIdentity"
// and "sender" members of a packet are never read. No reader looks at
// "version". A packet that breaks a rule reads as none and is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/chat_entity_key.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_review_fields.hpp"

namespace qel::conference {

inline constexpr std::string_view kEditorialChatTopic = "editorial/chat";
inline constexpr std::string_view kEditorialReactionTopic = "editorial/reaction";

struct EditorialChatWireMessage {
  static constexpr std::size_t kMaximumContentUnits = 4000;

  std::string id;
  std::string senderIdentity;
  std::string sender;
  std::string senderRole;
  std::string content;
  std::int64_t timestampMilliseconds = 0;
  std::optional<std::string> timecode;
  EditorialReviewFields review;

  // `now` is the receiver's time in milliseconds since 1970: a missing or
  // implausible "timestamp" reads as now.
  static std::optional<EditorialChatWireMessage> read(std::span<const std::uint8_t> packet,
                                                      const std::optional<AuthenticatedEditorialParticipant>& sender,
                                                      std::int64_t nowMilliseconds);

  friend bool operator==(const EditorialChatWireMessage&, const EditorialChatWireMessage&) = default;
};

struct EditorialResolveWireMessage {
  ChatEntityKey target;
  bool resolved = false;
  std::string senderIdentity;
  std::string sender;

  static std::optional<EditorialResolveWireMessage> read(std::span<const std::uint8_t> packet,
                                                         const std::optional<AuthenticatedEditorialParticipant>& sender);

  friend bool operator==(const EditorialResolveWireMessage&, const EditorialResolveWireMessage&) = default;
};

struct EditorialReactionWireMessage {
  // The only reactions written or accepted, compared exactly: thumbs up, red
  // heart (with U+FE0F), fire, tears of joy, clapping hands, hundred points.
  static constexpr std::array<std::string_view, 6> allowedEmoji{
      "\U0001F44D", "\u2764\uFE0F", "\U0001F525", "\U0001F602", "\U0001F44F", "\U0001F4AF"};

  std::string targetMessageID;
  std::optional<std::string> targetAuthorID;
  std::string emoji;
  std::string senderIdentity;

  static bool isAllowedEmoji(std::string_view emoji);

  static std::optional<EditorialReactionWireMessage> read(
      std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender);

  friend bool operator==(const EditorialReactionWireMessage&, const EditorialReactionWireMessage&) = default;
};

// The chat list's name for the same six emoji.
inline constexpr const auto& editorialReactionEmoji = EditorialReactionWireMessage::allowedEmoji;

// A resolve (true) or reopen (false) event for "editorial/chat"; none when
// it cannot be written within 15360 bytes.
std::optional<EditorialPacket> encodeEditorialResolve(const ChatEntityKey& target, bool resolved,
                                                      std::string_view senderIdentity, std::string_view sender);

// A reaction for "editorial/reaction"; none for an emoji outside the six or
// when it cannot be written within 15360 bytes.
std::optional<EditorialPacket> encodeEditorialReaction(const ChatEntityKey& target, std::string_view emoji,
                                                       std::string_view senderIdentity);

}  // namespace qel::conference
