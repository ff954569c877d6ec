// The review state of a room at one revision, the notice that it changed,
// and one live drawing message of another participant.
//
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conference/drawing/drawing_tool.hpp"
#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_note.hpp"
#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_stroke.hpp"

namespace qel::conference {

struct SessionReviewSnapshot {
  std::int64_t v = 0;
  std::string roomId;  // the room the caller asked for
  std::string sessionId;
  std::string revision;  // canonical decimal text
  std::int64_t revisionNumber = 0;
  bool canPresent = false;
  SessionReviewMode mode = SessionReviewMode::live;  // held exactly when currentFrame is present
  std::optional<SessionReviewFrame> currentFrame;
  std::vector<SessionReviewStroke> drawings;
  std::vector<SessionReviewNoteSummary> notes;
  std::string updatedAt;

  bool operator==(const SessionReviewSnapshot&) const = default;
};

struct SessionReviewInvalidation {
  std::int64_t v = 0;
  std::string type;
  std::string roomId;
  std::string sessionId;
  std::string revision;
  std::int64_t revisionNumber = 0;
  SessionReviewMode mode = SessionReviewMode::live;
  std::optional<std::string> frameId;
  std::optional<std::string> noteId;
  SessionReviewInvalidationReason reason = SessionReviewInvalidationReason::sessionReady;
  std::optional<std::string> actorParticipantId;
  std::string occurredAt;

  bool operator==(const SessionReviewInvalidation&) const = default;
};

struct SessionReviewDrawingProgress {
  std::int64_t v = 0;
  std::string type;
  std::string sessionId;
  std::string frameId;
  std::string strokeId;
  SessionReviewDrawingPhase phase = SessionReviewDrawingPhase::move;
  DrawingTool tool = DrawingTool::pen;
  std::int64_t timestampMilliseconds = 0;
  std::optional<std::string> color;
  std::optional<double> lineWidth;
  std::optional<std::vector<SessionReviewPoint>> points;

  bool operator==(const SessionReviewDrawingProgress&) const = default;
};

}  // namespace qel::conference
