// The vocabulary session review shares with the service: the protocol's
// constants and the three enumerations whose cases travel as their wire
// texts (exact and case-sensitive; a text that matches no case is no value).
//
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/data/wire_enum.hpp"

namespace qel::conference {

struct SessionReviewProtocol {
  SessionReviewProtocol() = delete;

  static constexpr std::int64_t protocolVersion = 1;
  static constexpr std::string_view reviewTopic = "editorial/review";
  static constexpr std::string_view drawingTopic = "editorial/review/drawing";
  static constexpr std::string_view stillRepresentation = "browser-srgb-preview";
  static constexpr std::string_view stillContentType = "image/jpeg";
  static constexpr std::int64_t maxStillBytes = 524288;
  static constexpr std::int64_t maxStillDimension = 1920;
  static constexpr std::int64_t maxStillPixels = 1920 * 1080;
  static constexpr std::int64_t maxNotes = 200;
  static constexpr std::int64_t maxDrawings = 128;
  static constexpr std::int64_t maxStrokePoints = 256;
  static constexpr std::int64_t maxIdentifierLength = 128;
  static constexpr std::string_view stillLabelSuffix = "SDR review still";

  // {"version": 1, "sessionId", "frameId", "drawing"}: the envelope of one
  // live drawing message on drawingTopic, around the drawing event that the
  // drawing wire writer builds. The writer is the drawing layer's
  // drawingEnvelope (session_review_drawing.cpp), so that the envelope and
  // the event are written in one place.
  static nlohmann::json drawingEnvelope(std::string_view sessionID, std::string_view frameID, nlohmann::json drawing);
};

enum class SessionReviewMode : std::uint8_t { live, held };

enum class SessionReviewInvalidationReason : std::uint8_t {
  sessionReady,
  held,
  resumed,
  frameReplaced,
  noteCreated,
  noteUpdated,
  noteDeleted,
  drawingCommitted,
  drawingUndone,
  drawingCleared,
};

enum class SessionReviewDrawingPhase : std::uint8_t { start, move, cancel };

}  // namespace qel::conference

template <>
struct qel::platform::WireNames<qel::conference::SessionReviewMode> {
  static constexpr std::array<std::string_view, 2> texts{"live", "held"};
};

template <>
struct qel::platform::WireNames<qel::conference::SessionReviewInvalidationReason> {
  static constexpr std::array<std::string_view, 10> texts{
      "session_ready", "held",         "resumed",           "frame_replaced", "note_created",
      "note_updated",  "note_deleted", "drawing_committed", "drawing_undone", "drawing_cleared",
  };
};

template <>
struct qel::platform::WireNames<qel::conference::SessionReviewDrawingPhase> {
  static constexpr std::array<std::string_view, 3> texts{"start", "move", "cancel"};
};
