// Shared by the drawing wire tests: senders, packets and strokes.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/editorial_drawing_wire_event.hpp"
#include "conference/editorial/authenticated_editorial_participant.hpp"

namespace qel::conference::drawing_test {

using platform::Json;

inline constexpr std::int64_t kNow = 1'700'000'000'000;  // milliseconds since 1970

inline std::vector<std::uint8_t> packetOf(const std::string& text) { return {text.begin(), text.end()}; }

// Dereferences what make returns, so the identity must be one that make accepts. An empty role
// leaves "qel.role" out of the attributes instead of storing an empty text.
inline AuthenticatedEditorialParticipant participant(const std::string& identity, const std::string& role = "") {
  platform::room::ParticipantAttributes attributes;
  if (!role.empty()) attributes["qel.role"] = role;
  return *AuthenticatedEditorialParticipant::make(identity, identity + " name", attributes);
}

// Holds only "mod". The set is static, so the returned reference stays valid after the call.
inline const std::set<std::string, std::less<>>& askedModerators() {
  static const std::set<std::string, std::less<>> asked{"mod"};
  return asked;
}

inline std::optional<EditorialDrawingWireEvent> readDrawing(const Json& object,
                                                            const AuthenticatedEditorialParticipant& sender) {
  // Goes through packet bytes, so parsing the JSON is covered along with the event's own rules, at
  // the fixed time kNow.
  return EditorialDrawingWireEvent::read(packetOf(object.dump()), sender, askedModerators(), kNow);
}

// A pen stroke of `count` points along a wavy path, pressures varying.
inline StrokeData strokeOf(std::size_t count, DrawingTool tool = DrawingTool::pen, std::string id = "s1",
                           std::string author = "ed") {
  StrokeData stroke;
  stroke.id = std::move(id);
  stroke.authorId = std::move(author);
  stroke.color = StrokeColor{1, 0.5f, 0, 0.75f};
  stroke.width = 3;
  stroke.tool = tool;
  stroke.timestampMilliseconds = kNow;
  for (std::size_t index = 0; index < count; ++index) {
    // Three points get t of 0, 0.5 and 1. A single point gets 0.5, as count - 1 would make it zero
    // divided by zero.
    const float t = count > 1 ? float(index) / float(count - 1) : 0.5f;
    // y stays within 0.1 to 0.9 and pressure within 0.2 to 0.9, inside the 0 to 1 range that
    // isValidForWire accepts.
    stroke.points.push_back({t, 0.5f + 0.4f * std::sin(t * 9.7f), 0.2f + 0.7f * t});
  }
  return stroke;
}

}  // namespace qel::conference::drawing_test
