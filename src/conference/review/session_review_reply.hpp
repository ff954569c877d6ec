// What every caller of the session review transport shares around a reply:
// how a status is read, the server's message in an error body, and the
// common keys of every command body.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/base/session_review_transport.hpp"

namespace qel::conference {

// Which of the four operations a reply answers: only the snapshot reads
// "no review here" from a status, only a command reads a conflict.
enum class SessionReviewRequestKind : std::uint8_t { snapshot, noteDetail, frameImage, command };

struct SessionReviewReplyOutcome {
  enum class Kind : std::uint8_t {
    success,            // 2xx: the body goes on to the parser or to verification
    reviewUnavailable,  // the snapshot's 404, 405 or 501: the room has no session review
    conflict,           // a command's 409: the review changed underneath it
    failed,             // every other status: `error` is httpStatus
  };

  Kind kind = Kind::failed;
  std::optional<SessionReviewServiceError> error;
};

SessionReviewReplyOutcome readSessionReviewReply(SessionReviewRequestKind request,
                                                 const SessionReviewHTTPResponse& response);

// The body's "message" when it is text not blank after trimming, else its
// "error" under the same test, kept untrimmed; none for a body that is not
// a JSON object.
std::optional<std::string> serverErrorMessage(std::span<const std::uint8_t> body);

// The command's own fields with "version" 1, "participantSid" and
// "sessionId" set over any keys of those names, as compact JSON. None when
// `fields` is no object or holds text that is not UTF-8.
std::optional<std::vector<std::uint8_t>> sessionReviewCommandBody(nlohmann::json fields,
                                                                  std::string_view participantSid,
                                                                  std::string_view sessionId);

}  // namespace qel::conference
