/*
 * Builds the error for a failed HTTP status and turns each error kind into the text shown to the
 * user.
 */
#include "conference/base/session_review_transport.hpp"

#include <fmt/format.h>

namespace qel::conference {

SessionReviewServiceError SessionReviewServiceError::httpStatus(std::int64_t statusCode,
                                                                std::optional<std::string> serverMessage) {
  // Only this factory fills in the status and message. Errors made from a kind alone keep status 0
  // and no message, and equality compares these fields too.
  SessionReviewServiceError error(Kind::httpStatus);
  error.statusCode_ = statusCode;
  error.serverMessage_ = std::move(serverMessage);
  return error;
}

std::string SessionReviewServiceError::description() const {
  switch (kind_) {
    case Kind::httpStatus:
      // An empty message counts as none: status 503 with an empty message reads "Session review
      // request failed (503).".
      if (serverMessage_ && !serverMessage_->empty()) return *serverMessage_;
      return fmt::format("Session review request failed ({}).", statusCode_);
    case Kind::invalidEndpointURL: return "Invalid session review endpoint URL.";
    case Kind::invalidHTTPResponse: return "Invalid response from session review server.";
    case Kind::invalidSnapshotPayload: return "Session review response did not match v1 protocol.";
    case Kind::invalidNoteDetailPayload: return "Saved frame note response did not match v1 protocol.";
    case Kind::roomMismatch: return "Session review response did not match current room.";
    case Kind::sessionMismatch: return "Session review response did not match active review session.";
    case Kind::noteMismatch: return "Saved frame note response did not match requested note.";
  }
  // The switch has no default and names every kind, so this serves only values outside the
  // enumeration.
  return "";
}

}  // namespace qel::conference
