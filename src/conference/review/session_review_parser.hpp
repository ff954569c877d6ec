// The readers of every JSON payload session review receives: the snapshot
// (the snapshot request's and every command's reply), a note with its
// strokes, the service's change notice on "editorial/review" and another
// participant's live drawing on "editorial/review/drawing".
//
// Strict and silent: every listed key is required unless said otherwise,
// every JSON type and bound is checked, one bad element refuses the whole
// payload, unknown keys are ignored, and any failure is no value (a JSON
// syntax error included). Callers turn no value into their own errors or
// drop the message. The room and session ids a caller passes are copied into
// the records as given; comparing them is the caller's business.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_note.hpp"
#include "conference/review/session_review_snapshot.hpp"
#include "conference/review/session_review_stroke.hpp"

namespace qel::conference {

// The checked envelope of a live drawing message: its ids and the stroke
// object that the drawing wire reader reads.
struct SessionReviewDrawingEnvelope {
  std::string sessionId;
  std::string frameId;
  nlohmann::json stroke;
};

struct SessionReviewParser {
  SessionReviewParser() = delete;

  using Bytes = std::span<const std::uint8_t>;

  static std::optional<SessionReviewSnapshot> snapshot(Bytes body, std::string_view roomID);
  static std::optional<SessionReviewNoteDetail> noteDetail(Bytes body, std::string_view roomID,
                                                           std::string_view sessionID);
  // Only the service's own notices count: any sender identity refuses.
  // Read only up to 512 bytes.
  static std::optional<SessionReviewInvalidation> invalidation(Bytes payload,
                                                               const std::optional<std::string>& senderIdentity);

  // Read only up to 1200 bytes: version 1, canonical session and frame ids,
  // and a "drawing" of version 1 and type "draw-progress" with a "stroke"
  // object.
  static std::optional<SessionReviewDrawingEnvelope> drawingProgressEnvelope(Bytes payload);
  // The envelope, then its stroke through the drawing wire reader (the
  // sender as author, the receipt as the reference time), phase `move`.
  // Defined with the drawing layer's other uses, in session_review_drawing.cpp.
  static std::optional<SessionReviewDrawingProgress> drawingProgress(Bytes payload,
                                                                     const std::optional<std::string>& senderIdentity,
                                                                     std::int64_t receivedAtMilliseconds);

  static std::optional<SessionReviewFrame> frame(const nlohmann::json& object, std::string_view roomID,
                                                 std::string_view sessionID,
                                                 const std::optional<std::string>& capturedByDisplayName);
  static std::optional<SessionReviewNoteSummary> noteSummary(const nlohmann::json& object, std::string_view roomID,
                                                             std::string_view sessionID);
  static std::optional<SessionReviewStroke> stroke(const nlohmann::json& object, std::string_view frameID);
  static std::optional<SessionReviewPoint> point(const nlohmann::json& object);
};

}  // namespace qel::conference
