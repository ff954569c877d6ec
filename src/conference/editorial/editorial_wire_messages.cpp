/*
 * Reads chat, resolve and reaction packets into checked values and writes the latter two. Each
 * reader first requires a sender, then a decodable object, then its own members, and gives up at
 * the first required one that fails. Optional members of a chat message fall back to a default or
 * stay unset instead. Identity always comes from the sender argument, so a packet cannot speak for
 * another participant.
 */
#include "conference/editorial/editorial_wire_messages.hpp"

#include <algorithm>

#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_values.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumIdUnits = 160;
constexpr std::size_t kMaximumEmojiUnits = 16;

// The member when it is a string of 1 to 160 UTF-16 units.
const std::string* boundedId(const nlohmann::json& object, std::string_view key) {
  // Absent, wrongly typed, empty and overlong values all give null. The pointer leads into the
  // decoded object, so callers copy the text before that object goes out of scope.
  const auto* value = editorialString(object, key);
  if (!value || !hasUtf16LengthIn(*value, 1, kMaximumIdUnits)) return nullptr;
  return value;
}

}  // namespace

std::optional<EditorialChatWireMessage> EditorialChatWireMessage::read(
    std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender,
    std::int64_t nowMilliseconds) {
  if (!sender) return std::nullopt;
  const auto object = decodeEditorialJSONObject(packet);
  if (!object) return std::nullopt;

  // Older writers sent "text"; it counts only where "content" is no string.
  const auto* text = editorialString(*object, "content");
  if (!text) text = editorialString(*object, "text");
  if (!text) return std::nullopt;
  // Trimmed before it is measured: a text of spaces alone is refused, and 4000 units with spaces
  // around them pass. The result is a view into the decoded object and is copied into the message
  // below.
  const auto content = trimmedEditorialText(*text);
  if (!hasUtf16LengthIn(content, 1, kMaximumContentUnits)) return std::nullopt;

  // Settled before the id, because the fallback id is built from the normalized time:
  // 1700000000000 from sender "p1" gives "1700000000000-p1". An unusable "id" therefore does not
  // cost the message.
  const auto timestamp = normalizedEditorialTimestamp(editorialMember(*object, "timestamp"), nowMilliseconds);
  const auto* wireId = boundedId(*object, "id");
  auto id = wireId ? *wireId : std::to_string(timestamp) + "-" + sender->identity;

  return EditorialChatWireMessage{
      .id = std::move(id),
      .senderIdentity = sender->identity,
      .sender = sender->name,
      .senderRole = sender->role(),
      .content = std::string(content),
      .timestampMilliseconds = timestamp,
      .timecode = normalizedEditorialTimecode(editorialMember(*object, "timecode")),
      .review = EditorialReviewFields::fromWireObject(*object),
  };
}

std::optional<EditorialResolveWireMessage> EditorialResolveWireMessage::read(
    std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender) {
  if (!sender) return std::nullopt;
  const auto object = decodeEditorialJSONObject(packet);
  if (!object) return std::nullopt;
  const auto* type = editorialString(*object, "type");
  // Chat messages and resolve events share a topic, and this member tells them apart. An event
  // from encodeEditorialResolve has neither "content" nor "text", so the chat reader returns none
  // for it.
  if (!type || *type != "resolve") return std::nullopt;
  const auto* messageId = boundedId(*object, "targetMessageId");
  const auto* authorId = boundedId(*object, "targetAuthorId");
  if (!messageId || !authorId) return std::nullopt;
  // Required, with no default: reading a missing value as false would reopen the target.
  const auto resolved = editorialBool(*object, "resolved");
  if (!resolved) return std::nullopt;
  return EditorialResolveWireMessage{
      .target = ChatEntityKey{*authorId, *messageId},
      .resolved = *resolved,
      .senderIdentity = sender->identity,
      .sender = sender->name,
  };
}

bool EditorialReactionWireMessage::isAllowedEmoji(std::string_view emoji) {
  return std::ranges::find(allowedEmoji, emoji) != allowedEmoji.end();
}

std::optional<EditorialReactionWireMessage> EditorialReactionWireMessage::read(
    std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender) {
  if (!sender) return std::nullopt;
  const auto object = decodeEditorialJSONObject(packet);
  if (!object) return std::nullopt;

  const auto* emoji = editorialString(*object, "emoji");
  // All six accepted emoji are two UTF-16 units long, so the length limit only turns away long
  // text before the list is searched.
  if (!emoji || !hasUtf16LengthIn(*emoji, 1, kMaximumEmojiUnits) || !isAllowedEmoji(*emoji)) return std::nullopt;

  // "messageId" is an older spelling, read only where the current one is absent.
  const auto* messageId = editorialMember(*object, "targetMessageId") ? boundedId(*object, "targetMessageId")
                                                                       : boundedId(*object, "messageId");
  // A current member that is present but unusable ends here too, since the older spelling is not
  // tried in its place.
  if (!messageId) return std::nullopt;

  std::optional<std::string> authorId;
  // The author may be absent, and then stays unset for the caller to deal with. Once present, even
  // as null, it must be a usable id, or the whole reaction is dropped rather than treated as one
  // without an author.
  if (editorialMember(*object, "targetAuthorId")) {
    const auto* author = boundedId(*object, "targetAuthorId");
    if (!author) return std::nullopt;
    authorId = *author;
  }
  return EditorialReactionWireMessage{
      .targetMessageID = *messageId,
      .targetAuthorID = std::move(authorId),
      .emoji = *emoji,
      .senderIdentity = sender->identity,
  };
}

std::optional<EditorialPacket> encodeEditorialResolve(const ChatEntityKey& target, bool resolved,
                                                      std::string_view senderIdentity, std::string_view sender) {
  // Each inner pair starts with a string, which makes the library build an object and not an
  // array; encodeEditorialJSON refuses anything but an object. The ids are written unchecked, so
  // the caller must bring 1 to 160 units for the readers to accept them.
  const nlohmann::json object{
      {"version", 1},
      {"type", "resolve"},
      {"targetMessageId", target.wireID},
      {"targetAuthorId", target.senderIdentity},
      {"resolved", resolved},
      {"senderIdentity", senderIdentity},
      {"sender", sender},
  };
  return encodeEditorialJSON(object, kEditorialMaximumPacketBytes);
}

std::optional<EditorialPacket> encodeEditorialReaction(const ChatEntityKey& target, std::string_view emoji,
                                                       std::string_view senderIdentity) {
  // The same test as in the reader, so no reaction is sent that a receiver using it would drop for
  // its emoji.
  if (!EditorialReactionWireMessage::isAllowedEmoji(emoji)) return std::nullopt;
  const nlohmann::json object{
      {"version", 1},
      {"type", "reaction"},
      {"targetMessageId", target.wireID},
      {"targetAuthorId", target.senderIdentity},
      {"emoji", emoji},
      {"senderIdentity", senderIdentity},
  };
  return encodeEditorialJSON(object, kEditorialMaximumPacketBytes);
}

}  // namespace qel::conference
