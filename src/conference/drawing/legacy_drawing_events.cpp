/*
 * Rewrites older drawing messages into the object shape that the current readers expect. An object
 * with a string "type" passes through unchanged, unless it is a progress event without a stroke
 * object, whose top-level keys are then gathered into one. Without such a type the object is taken
 * as a wrapped event, and the first known key found in it decides the new type. Most values are
 * copied unchecked, so validation stays with the reader of the result.
 */
#include "conference/drawing/legacy_drawing_events.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

namespace {

using platform::Json;

constexpr std::string_view kLegacyProgressId = "legacy-progress";

// The keys of a wrapped event, in the order they are looked for.
constexpr std::array<std::string_view, 6> kWrappedEventKeys{"stroke", "drawProgress", "clear",
                                                            "undo",   "sync",         "syncRequest"};

// A flat "draw-progress": the stroke's keys gathered into "stroke"; every
// other key stays.
Json withFlatProgressGathered(Json object) {
  Json stroke = Json::object();
  const auto* id = editorialString(object, "id");
  // A missing, empty or overlong id is replaced by the fixed one, so all such progress events
  // share a single stroke id.
  stroke["id"] =
      id && hasUtf16LengthIn(*id, 1, StrokeData::kMaximumIdentifierUnits) ? *id : std::string(kLegacyProgressId);
  for (const std::string_view key : {"participantId", "points", "color", "width", "tool", "timestamp"}) {
    // Absent keys are left out and not defaulted, so the stroke parser sees them as missing.
    if (const auto* value = editorialMember(object, key)) stroke[std::string(key)] = *value;
  }
  object["stroke"] = std::move(stroke);
  return object;
}

std::optional<Json> unwrappedEvent(const Json& object) {
  const Json* value = nullptr;
  std::string_view key;
  // The order decides when several keys are present: an object with both "clear" and "undo" is
  // read as a clear.
  for (const auto candidate : kWrappedEventKeys) {
    value = editorialMember(object, candidate);
    if (value) {
      key = candidate;
      break;
    }
  }
  if (!value) return std::nullopt;
  static const Json kEmptyObject = Json::object();
  // A value that is not an object, such as a bare stroke list, gets an empty wrapper, so the
  // lookups below find nothing in it.
  const Json& wrapper = value->is_object() ? *value : kEmptyObject;
  const Json* payload = editorialMember(wrapper, "_0");
  const Json* payloadObject = payload && payload->is_object() ? payload : nullptr;
  // A stroke or a stroke list sits under "_0", or is the value itself.
  const Json& content = payload ? *payload : *value;

  if (key == "stroke") return Json{{"type", kDrawingStrokeEventType}, {"stroke", content}};
  if (key == "drawProgress") return Json{{"type", kDrawingProgressEventType}, {"stroke", content}};
  if (key == "clear") return Json{{"type", "clear"}};
  if (key == "undo") {
    const Json* author = editorialMember(wrapper, "authorId");
    // The author falls back from "authorId" to "_0" to an empty string. The undo reader uses the
    // sender's identity instead, so this value does not decide whose stroke is removed.
    Json event{{"type", "undo"}, {"participantId", author ? *author : payload ? *payload : Json("")}};
    mergeLegacyDrawingField(event, "targetStrokeId", object, wrapper, payloadObject);
    return event;
  }
  if (key == "sync") {
    Json event{{"type", "sync"}, {"strokes", content}};
    mergeLegacyDrawingField(event, "requestId", object, wrapper, payloadObject);
    return event;
  }
  Json event{{"type", "sync-request"}};
  mergeLegacyDrawingField(event, "requestId", object, wrapper, payloadObject);
  return event;
}

}  // namespace

void mergeLegacyDrawingField(Json& into, std::string_view key, const Json& topLevel, const Json& wrapper,
                             const Json* payload) {
  const Json* found = nullptr;
  bool conflicting = false;
  for (const Json* source : {&topLevel, &wrapper, payload}) {
    const Json* value = source ? editorialMember(*source, key) : nullptr;
    if (!value) continue;
    // Only equal strings agree, so the same number found twice is a conflict as well. With "a",
    // "a" and "b" in the three places, the third sets the flag and the result is null; the flag is
    // never reset.
    if (found && !(found->is_string() && value->is_string() && *found == *value)) conflicting = true;
    if (!found) found = value;
  }
  if (!found) return;
  // A value found in one place only is copied whatever its type.
  into[std::string(key)] = conflicting ? Json(nullptr) : *found;
}

std::optional<Json> normalizedLegacyDrawingObject(Json object) {
  const auto* type = editorialString(object, "type");
  if (type) {
    if (*type != kDrawingProgressEventType) return object;
    const auto* stroke = editorialMember(object, "stroke");
    if (stroke && stroke->is_object()) return object;
    return withFlatProgressGathered(std::move(object));
  }
  return unwrappedEvent(object);
}

}  // namespace qel::conference
