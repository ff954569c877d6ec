// A saved frame note: as listed in a snapshot (identity noteId), and with
// its strokes.
//
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_stroke.hpp"

namespace qel::conference {

struct SessionReviewNoteSummary {
  std::string noteId;  // canonical UUID, as received
  std::string sessionId;
  std::string roomId;
  SessionReviewFrame frame;
  std::string title;
  std::string body;  // objectionable words masked when read
  std::int64_t drawingCount = 0;
  std::string createdByParticipantId;
  std::optional<std::string> createdByDisplayName;
  std::optional<std::string> updatedByParticipantId;
  std::optional<std::string> updatedByDisplayName;
  std::string createdAt;  // internet date-time
  std::string updatedAt;

  const std::string& id() const { return noteId; }

  // The trimmed title; else the first non-empty line of the body, trimmed;
  // else "Frame @ " and the frame's media time.
  std::string displayTitle() const;

  bool operator==(const SessionReviewNoteSummary&) const = default;
};

struct SessionReviewNoteDetail {
  std::int64_t v = 0;
  SessionReviewNoteSummary note;
  std::vector<SessionReviewStroke> drawings;

  bool operator==(const SessionReviewNoteDetail&) const = default;
};

}  // namespace qel::conference
