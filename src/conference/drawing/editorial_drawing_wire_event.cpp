/*
 * Turns a received packet into one typed drawing event or refuses it whole. The bytes are decoded
 * to a JSON object, older forms are rewritten into the current one, and only then does "type"
 * choose a reader, so the readers deal with a single shape. Undo and history requests take their
 * participant from the authenticated sender, and single strokes are parsed with that identity.
 * Clear needs a moderator; sync needs one who is also in the caller's set.
 */
#include "conference/drawing/editorial_drawing_wire_event.hpp"

#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/legacy_drawing_events.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_request_id.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

namespace {

using platform::Json;
using DrawingEvent = EditorialDrawingWireEvent;

// Absent: no request id. Present: a canonical UUID string, else the whole
// event is refused (the outer none).
std::optional<std::optional<std::string>> eventRequestID(const Json& object) {
  const auto* member = editorialMember(object, "requestId");
  // The outer optional is filled and the inner one empty; a plain std::nullopt here would refuse
  // events that merely carry no id.
  if (!member) return std::optional<std::string>();
  if (!member->is_string()) return std::nullopt;
  auto canonical = canonicalEditorialRequestID(member->get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  return std::optional<std::string>(std::move(*canonical));
}

std::optional<DrawingEvent> readStrokeOrProgressEvent(const Json& object, bool progress,
                                                      const AuthenticatedEditorialParticipant& sender,
                                                      std::int64_t now) {
  const auto* strokeObject = editorialMember(object, "stroke");
  if (!strokeObject || !strokeObject->is_object()) return std::nullopt;
  auto stroke = StrokeData::fromWireObject(*strokeObject, sender.identity, false, now);
  if (!stroke) return std::nullopt;
  if (progress) return DrawingEvent{DrawingEvent::DrawProgress{std::move(*stroke)}};
  // Tested after the progress return, so a laser mark is accepted while it is being drawn but
  // refused as a finished stroke.
  if (isTransient(stroke->tool)) return std::nullopt;
  return DrawingEvent{DrawingEvent::Stroke{std::move(*stroke)}};
}

std::optional<DrawingEvent> readUndoEvent(const Json& object, const AuthenticatedEditorialParticipant& sender) {
  const auto* target = editorialMember(object, "targetStrokeId");
  // An absent target is a valid undo that names no stroke. A target that is present but of the
  // wrong type, such as a number, refuses the event instead of being treated as absent.
  if (!target) return DrawingEvent{DrawingEvent::Undo{sender.identity, std::nullopt}};
  if (!target->is_string()) return std::nullopt;
  const auto& text = target->get_ref<const std::string&>();
  // The lower bound of 1 refuses an empty id, which would otherwise be passed on as a named
  // target.
  if (!hasUtf16LengthIn(text, 1, StrokeData::kMaximumIdentifierUnits)) return std::nullopt;
  return DrawingEvent{DrawingEvent::Undo{sender.identity, text}};
}

std::optional<DrawingEvent> readSyncEvent(const Json& object, const AuthenticatedEditorialParticipant& sender,
                                          const std::set<std::string, std::less<>>& syncSenderIdentities,
                                          std::int64_t now) {
  if (!editorialRoleIsModerator(sender.attributes) || !syncSenderIdentities.contains(sender.identity)) {
    return std::nullopt;
  }
  auto requestId = eventRequestID(object);
  if (!requestId) return std::nullopt;
  const auto* strokes = editorialMember(object, "strokes");
  // The count is checked before any memory is reserved or any stroke parsed, so an oversized list
  // costs little.
  if (!strokes || !strokes->is_array() || strokes->size() > kDrawingSyncMaximumStrokes) return std::nullopt;

  DrawingEvent::Sync answer{{}, std::move(*requestId)};
  answer.strokes.reserve(strokes->size());
  std::unordered_set<std::string> seen;
  for (const auto& element : *strokes) {
    if (!element.is_object()) return std::nullopt;
    auto stroke = StrokeData::fromWireObject(element, std::nullopt, true, now);
    // One unreadable or transient stroke refuses the whole answer, so a caller never receives a
    // partial history.
    if (!stroke || isTransient(stroke->tool)) return std::nullopt;
    // Author and id name a stroke; U+0000 cannot occur in either.
    std::string key = stroke->authorId;
    // Without the separator, author "ab" with id "c" and author "a" with id "bc" would give the
    // same key, and the second stroke would be lost.
    key += '\0';
    key += stroke->id;
    // The first stroke with a given key wins and keeps its place in the order. A repeat is skipped
    // without refusing the answer, but it must still have parsed, because this test comes last.
    if (!seen.insert(std::move(key)).second) continue;
    answer.strokes.push_back(std::move(*stroke));
  }
  return DrawingEvent{std::move(answer)};
}

std::optional<DrawingEvent> readSyncRequestEvent(const Json& object, const AuthenticatedEditorialParticipant& sender) {
  auto requestId = eventRequestID(object);
  if (!requestId) return std::nullopt;
  return DrawingEvent{DrawingEvent::SyncRequest{sender.identity, std::move(*requestId)}};
}

}  // namespace

std::optional<EditorialDrawingWireEvent> EditorialDrawingWireEvent::read(
    std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender,
    const std::set<std::string, std::less<>>& syncSenderIdentities, std::int64_t nowMilliseconds) {
  if (!sender) return std::nullopt;
  auto decoded = decodeEditorialJSONObject(packet);
  if (!decoded) return std::nullopt;
  // This has to come before "type" is read, since wrapped events have no type until they are
  // rewritten.
  const auto object = normalizedLegacyDrawingObject(std::move(*decoded));
  if (!object) return std::nullopt;
  const auto* type = editorialString(*object, "type");
  if (!type) return std::nullopt;

  if (*type == kDrawingStrokeEventType) return readStrokeOrProgressEvent(*object, false, *sender, nowMilliseconds);
  if (*type == kDrawingProgressEventType) {
    // The limit applies to the bytes as received, and to older progress forms too, because the
    // type tested here is the one set by the rewrite.
    if (packet.size() > kDrawingProgressMaximumBytes) return std::nullopt;
    return readStrokeOrProgressEvent(*object, true, *sender, nowMilliseconds);
  }
  if (*type == "undo") return readUndoEvent(*object, *sender);
  if (*type == "clear") {
    if (!editorialRoleIsModerator(sender->attributes)) return std::nullopt;
    return DrawingEvent{Clear{}};
  }
  if (*type == "sync") return readSyncEvent(*object, *sender, syncSenderIdentities, nowMilliseconds);
  if (*type == "sync-request") return readSyncRequestEvent(*object, *sender);
  return std::nullopt;
}

}  // namespace qel::conference
