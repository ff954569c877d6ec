// A drawing event as a receiver reads it from "editorial/drawing": a
// finished stroke, a stroke being drawn, an undo, a moderator's history
// answer or clear, or a history request. The sender is the room's report of
// the participant; a stroke's author is always its sender, except inside a
// history answer, where each stroke keeps its own. No reader looks at
// "version". Older forms are read too (legacy_drawing_events.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/authenticated_editorial_participant.hpp"

namespace qel::conference {

struct EditorialDrawingWireEvent {
  // "stroke": a committed stroke (never a pointer or laser).
  struct Stroke {
    StrokeData stroke;
    friend bool operator==(const Stroke&, const Stroke&) = default;
  };
  // "draw-progress": the current state of a stroke being drawn.
  struct DrawProgress {
    StrokeData stroke;
    friend bool operator==(const DrawProgress&, const DrawProgress&) = default;
  };
  // "undo": the sender removes its stroke `targetStrokeId`.
  struct Undo {
    std::string participantId;
    std::optional<std::string> targetStrokeId;
    friend bool operator==(const Undo&, const Undo&) = default;
  };
  // "sync": a moderator's history answer, the committed strokes in order.
  struct Sync {
    std::vector<StrokeData> strokes;
    std::optional<std::string> requestId;  // lower case
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  // "sync-request": the sender asks for the history.
  struct SyncRequest {
    std::string participantId;
    std::optional<std::string> requestId;  // lower case
    friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
  };
  // "clear": a moderator clears the drawing.
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };

  std::variant<Stroke, DrawProgress, Undo, Sync, SyncRequest, Clear> value;

  // None for a refused packet: no sender, not a JSON object of at most
  // 15360 bytes (1200 for "draw-progress"), or a rule of its type broken.
  // A history answer is taken only from a moderator among
  // `syncSenderIdentities` (those the caller asked). `nowMilliseconds`
  // (since 1970) stands in for a missing or implausible stroke timestamp.
  static std::optional<EditorialDrawingWireEvent> read(std::span<const std::uint8_t> packet,
                                                       const std::optional<AuthenticatedEditorialParticipant>& sender,
                                                       const std::set<std::string, std::less<>>& syncSenderIdentities,
                                                       std::int64_t nowMilliseconds);

  friend bool operator==(const EditorialDrawingWireEvent&, const EditorialDrawingWireEvent&) = default;
};

}  // namespace qel::conference
