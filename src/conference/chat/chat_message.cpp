/*
 * Holds the rules of a single chat message and of the thread list built from many: the shown name
 * and text, length bounds, reactions, reply grouping and the JSON form. Messages are treated as
 * values, so the reaction methods return a changed copy and leave the original alone. Reading JSON
 * checks presence and types, the timestamp and the resolver's length; the other bounds and the
 * cleaning of reactions are separate steps, isWellFormed and sanitizingReactions, which a caller
 * runs on the decoded message.
 */
#include "conference/chat/chat_message.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_characters.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_messages.hpp"
#include "conference/editorial/editorial_wire_values.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::conference {

namespace {

constexpr std::string_view kGuestIdentityPrefix = "viewer-";
constexpr std::size_t kMaximumSignatureCharacters = 64;
constexpr std::size_t kShortIdentityCharacters = 16;
constexpr std::size_t kShortIdentityHead = 4;
constexpr std::size_t kShortIdentityTail = 8;
// A reply's walk looks at the named parent and at most this many further
// ancestors.
constexpr int kMaximumFurtherParentSteps = 8;

std::optional<std::string> timecodeRule(const std::optional<std::string>& timecode) {
  if (!timecode) return std::nullopt;
  // The shared rule takes a pointer to a JSON value, so the string is wrapped in a local one that
  // lives through the call.
  const nlohmann::json value = *timecode;
  return normalizedEditorialTimecode(&value);
}

// A guest's signature and the text it signs, split at the first separator.
struct GuestSignature {
  // Both views point into the message's own text, so a signature must not outlive the message or a
  // change to that text.
  std::string_view name;
  std::string_view text;
};

// For sender "viewer-7", also named "viewer-7", the text "Sam · Hi · there" gives the name "Sam"
// and the text "Hi · there", because only the first separator splits. A text that starts with the
// separator has an empty name and counts as unsigned, so it is shown whole.
std::optional<GuestSignature> guestSignature(const ChatMessage& message) {
  if (!message.senderId.starts_with(kGuestIdentityPrefix)) return std::nullopt;
  // A guest with a name of its own is shown under that name, and a separator in its text is then
  // ordinary text.
  if (!equalIgnoringCase(message.senderName, message.senderId)) return std::nullopt;
  const std::string_view text = message.text;
  const auto separator = text.find(guestSignatureSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(0, separator);
  const auto count = characterCount(name);
  if (count < 1 || count > kMaximumSignatureCharacters) return std::nullopt;
  // The name limit above counts characters, but substr works in bytes, as does size(), so the
  // multi-byte dot is skipped whole.
  return GuestSignature{name, text.substr(separator + guestSignatureSeparator.size())};
}

std::string_view shownTextWithoutMarker(const ChatMessage& message) {
  if (const auto signature = guestSignature(message)) return signature->text;
  return message.text;
}

}  // namespace

// In the initialisers a bare name means the parameter, not the member of the same name. No length
// is checked here. The timecode and resolver rules hold at construction only: the fields are
// public, so code that later changes resolved must keep resolvedBy in step itself.
ChatMessage::ChatMessage(std::string wireID, std::string senderId, std::string senderName, std::string senderRole,
                         std::string text, platform::SystemTime timestamp, std::optional<std::string> timecode,
                         Reactions reactions, EditorialReviewFields review, bool resolved,
                         std::optional<std::string> resolvedBy)
    : wireID(std::move(wireID)),
      senderId(std::move(senderId)),
      senderName(std::move(senderName)),
      senderRole(std::move(senderRole)),
      text(std::move(text)),
      timestamp(timestamp),
      timecode(timecodeRule(timecode)),
      reactions(std::move(reactions)),
      review(std::move(review)),
      resolved(resolved),
      resolvedBy(resolved ? std::move(resolvedBy) : std::nullopt) {}

// The sender's name is stored as given, so both branches mask it at each call.
std::string ChatMessage::displaySenderName() const {
  if (const auto signature = guestSignature(*this)) return ObjectionableContentFilter::mask(signature->name);
  return ObjectionableContentFilter::mask(senderName);
}

std::string ChatMessage::displayText() const {
  if (isBareMarker()) return std::string(markerPlaceholderText);
  return std::string(shownTextWithoutMarker(*this));
}

// The comparison runs after a guest's signature is removed, so a marker with the text "Sam ·
// Marker" is bare too. It is exact: "marker" in lower case counts as a text of its own.
bool ChatMessage::isBareMarker() const {
  return review.isMarker() && shownTextWithoutMarker(*this) == markerPlaceholderText;
}

std::string ChatMessage::shortSenderIdentity() const {
  // The list holds the byte offset of each character's start plus the end of the string, hence one
  // entry more than there are characters. Cutting at these offsets keeps a multi-byte character
  // whole. With 20 characters the result is characters 0 to 3, the ellipsis, and everything from
  // boundaries[12] on.
  const auto boundaries = characterBoundaries(senderId);
  const auto count = boundaries.size() - 1;
  if (count <= kShortIdentityCharacters) return senderId;
  const std::string_view identity = senderId;
  return std::string(identity.substr(0, boundaries[kShortIdentityHead])) + "\u2026" +
         std::string(identity.substr(boundaries[count - kShortIdentityTail]));
}

// Lengths are UTF-16 units, so a character outside the basic plane counts as two. The timecode,
// reactions and resolver are not looked at.
bool ChatMessage::isWellFormed() const {
  return hasUtf16LengthIn(wireID, 1, kMaximumIdentifierUnits) &&
         hasUtf16LengthIn(senderId, 1, kMaximumIdentifierUnits) &&
         hasUtf16LengthIn(senderName, 1, kMaximumIdentifierUnits) &&
         hasUtf16LengthIn(senderRole, 1, kMaximumRoleUnits) && !trimmedEditorialText(text).empty() &&
         hasUtf16LengthIn(text, 0, kMaximumTextUnits);
}

ChatMessage ChatMessage::addingReaction(const std::string& emoji, const std::string& identity) const {
  if (!EditorialReactionWireMessage::isAllowedEmoji(emoji)) return *this;
  const auto found = reactions.find(emoji);
  if (found != reactions.end()) {
    const auto& identities = found->second;
    if (std::ranges::find(identities, identity) != identities.end()) return *this;
    // An emoji without an entry skips this check, since its list starts empty.
    if (identities.size() >= kMaximumReactionIdentities) return *this;
  }
  auto copy = *this;
  // The index operator creates the list for an emoji's first reaction; appending keeps the order
  // in which people reacted.
  copy.reactions[emoji].push_back(identity);
  return copy;
}

ChatMessage ChatMessage::sanitizingReactions() const {
  auto copy = *this;
  copy.reactions.clear();
  for (const auto& [emoji, identities] : reactions) {
    if (!EditorialReactionWireMessage::isAllowedEmoji(emoji)) continue;
    std::vector<std::string> kept;
    // The views point at the strings of the source message, which stays unchanged during the loop.
    // Views into kept would dangle, as its strings move when the vector grows.
    std::set<std::string_view> seen;
    for (const auto& identity : identities) {
      // The cap counts accepted identities, not those looked at: of 70 entries with 3 duplicates,
      // the first 64 distinct ones stay.
      if (kept.size() == kMaximumReactionIdentities) break;
      if (!hasUtf16LengthIn(identity, 1, kMaximumIdentifierUnits) || !seen.insert(identity).second) continue;
      kept.push_back(identity);
    }
    copy.reactions.emplace(emoji, std::move(kept));
  }
  return copy;
}

// Works on positions in the list, in three passes: find each message's root, decide which messages
// stand alone, then write the rows. Each message comes out exactly once, because a reply is filed
// only under a root that itself stands alone.
std::vector<ChatThreadRow> chatThreadRows(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  std::unordered_map<std::string, std::size_t> indexByKey;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    keys.push_back(messages[index].replyKey());
    indexByKey.emplace(keys.back(), index);  // the first of equal keys wins
  }
  const auto parentOf = [&](std::size_t index) -> std::optional<std::size_t> {
    const auto& parentKey = messages[index].review.parentKey();
    if (!parentKey) return std::nullopt;
    const auto found = indexByKey.find(*parentKey);
    // A reply whose parent is not in this list is treated as having none and stands at the top
    // level.
    if (found == indexByKey.end()) return std::nullopt;
    return found->second;
  };

  // The root each message's walk reaches; itself when it has no known
  // parent or the walk came back to its own key.
  std::vector<std::size_t> roots(messages.size());
  for (std::size_t index = 0; index < messages.size(); ++index) {
    roots[index] = index;
    auto current = parentOf(index);
    if (!current) continue;
    // The bound also ends a walk around a loop. In a straight chain numbered from 0, message 9
    // steps to 8 and then eight further to 0. Message 10 stops at 1, whose own root is 0, so
    // message 10 stands alone.
    for (int step = 0; step < kMaximumFurtherParentSteps; ++step) {
      const auto next = parentOf(*current);
      if (!next) break;
      current = next;
    }
    // Keys are compared rather than positions, since a walk from a later duplicate comes back to
    // the first message with the same key.
    if (keys[*current] != keys[index]) roots[index] = *current;
  }
  // A root that is itself filed under another would take its replies out of
  // every row: such a message stands at the top level instead.
  const auto isTopLevel = [&](std::size_t index) { return roots[index] == index; };
  std::vector<std::vector<std::size_t>> replies(messages.size());
  std::vector<bool> standsAlone(messages.size(), false);
  for (std::size_t index = 0; index < messages.size(); ++index) {
    // Two messages that name each other as parent each get the other as root, so neither is top
    // level and both land here.
    if (isTopLevel(index) || !isTopLevel(roots[index])) {
      standsAlone[index] = true;
    } else {
      replies[roots[index]].push_back(index);
    }
  }

  std::vector<ChatThreadRow> rows;
  rows.reserve(messages.size());
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (!standsAlone[index]) continue;
    rows.push_back({messages[index], false});
    for (const auto reply : replies[index]) rows.push_back({messages[reply], true});
  }
  return rows;
}

platform::Json toJson(const ChatMessage& message) {
  platform::Json object{{"id", message.wireID},
                        {"senderId", message.senderId},
                        {"senderName", message.senderName},
                        {"senderRole", message.senderRole},
                        {"text", message.text},
                        {"timestamp", platform::formatIso8601(message.timestamp)},
                        {"reactions", platform::Json::object()}};
  if (message.timecode) object["timecode"] = *message.timecode;
  for (const auto& [emoji, identities] : message.reactions) object["reactions"][emoji] = identities;
  // Other messages get no "kind" member, and the reader takes its absence to mean an ordinary
  // message.
  if (message.review.isMarker()) object["kind"] = "marker";
  if (const auto colour = message.review.markerColor()) object["markerColor"] = std::string(title(*colour));
  if (const auto& parent = message.review.parentKey()) object["parentKey"] = *parent;
  if (message.resolved) object["resolved"] = true;
  if (message.resolvedBy) object["resolvedBy"] = *message.resolvedBy;
  return object;
}

namespace {

// Keyed decoding reads an absent member and null alike as absent; a present
// member of another type fails the message.
struct MemberReader {
  const platform::Json& object;
  // Set by whichever read goes wrong and not cleared again, so the caller can read all members in
  // a row and check once at the end.
  bool failed = false;

  const platform::Json* present(std::string_view key) const {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
  }

  std::optional<std::string> optionalString(std::string_view key) {
    const auto* value = present(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
      failed = true;
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  std::string requiredString(std::string_view key) {
    // The empty string returned for a missing or mistyped member is a filler; the caller must
    // check failed before using it.
    if (!present(key)) failed = true;
    return optionalString(key).value_or(std::string());
  }

  std::optional<bool> optionalBool(std::string_view key) {
    const auto* value = present(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) {
      failed = true;
      return std::nullopt;
    }
    return value->get<bool>();
  }

  ChatMessage::Reactions reactions(std::string_view key) {
    ChatMessage::Reactions result;
    const auto* value = present(key);
    if (!value) return result;
    if (!value->is_object()) {
      failed = true;
      return result;
    }
    for (const auto& [emoji, identities] : value->items()) {
      // A null list fails here, unlike a null member at the top level, which present treats as
      // absent.
      if (!identities.is_array()) {
        failed = true;
        return {};
      }
      // Creating the entry before the inner loop keeps an emoji whose list is empty.
      auto& list = result[emoji];
      for (const auto& identity : identities) {
        if (!identity.is_string()) {
          failed = true;
          return {};
        }
        list.push_back(identity.get<std::string>());
      }
    }
    return result;
  }
};

}  // namespace

std::optional<ChatMessage> chatMessageFromJson(const platform::Json& object) {
  if (!object.is_object()) return std::nullopt;
  MemberReader reader{object};
  auto wireID = reader.requiredString("id");
  auto senderId = reader.requiredString("senderId");
  auto senderName = reader.requiredString("senderName");
  // The default covers an absent role; one of the wrong type still fails the message.
  auto senderRole = reader.optionalString("senderRole").value_or("participant");
  auto text = reader.requiredString("text");
  const auto timestampText = reader.requiredString("timestamp");
  auto timecode = reader.optionalString("timecode");
  auto reactions = reader.reactions("reactions");
  // Any string is accepted, and one other than "marker" reads as an ordinary message.
  const auto kind = reader.optionalString("kind");
  const auto colour = reader.optionalString("markerColor");
  auto parentKey = reader.optionalString("parentKey");
  const auto resolved = reader.optionalBool("resolved").value_or(false);
  std::optional<std::string> resolvedBy;
  // On an unresolved message this member is not read, so its type does not matter there.
  if (resolved) {
    resolvedBy = reader.optionalString("resolvedBy");
    // An empty or over-long resolver is dropped, but the message is kept and stays resolved.
    if (resolvedBy && !hasUtf16LengthIn(*resolvedBy, 1, ChatMessage::kMaximumIdentifierUnits)) resolvedBy.reset();
  }
  if (reader.failed) return std::nullopt;
  const auto timestamp = platform::parseIso8601(timestampText);
  if (!timestamp) return std::nullopt;
  // The constructor applies the timecode rule, so a malformed timecode becomes none instead of
  // failing the message.
  return ChatMessage(std::move(wireID), std::move(senderId), std::move(senderName), std::move(senderRole),
                     std::move(text), *timestamp, std::move(timecode), std::move(reactions),
                     EditorialReviewFields(kind == "marker", colour ? editorialMarkerColor(*colour) : std::nullopt,
                                           std::move(parentKey)),
                     resolved, std::move(resolvedBy));
}

}  // namespace qel::conference
