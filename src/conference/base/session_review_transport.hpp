// The one door of session review to the service's REST interface. The
// transport shapes the requests and hands back the raw reply; status codes,
// payload parsing and still verification belong to its callers.
//
// Every operation takes the service base URL, the review room identifier,
// the local participant's sid and the room's access token as the controller
// has them configured.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "services/http_transport.hpp"

namespace qel::conference {

struct SessionReviewHTTPResponse {
  std::int64_t statusCode = 0;
  std::optional<std::string> contentType;  // the "Content-Type" header as received
  std::vector<std::uint8_t> data;
  // The body stopped early at the request's cap (a still one byte past its
  // limit); data holds what came before the cut.
  bool bodyCut = false;
};

class SessionReviewServiceError {
 public:
  enum class Kind : std::uint8_t {
    httpStatus,
    invalidEndpointURL,
    invalidHTTPResponse,
    invalidSnapshotPayload,
    invalidNoteDetailPayload,
    roomMismatch,
    sessionMismatch,
    noteMismatch,
  };

  static SessionReviewServiceError httpStatus(std::int64_t statusCode, std::optional<std::string> serverMessage);
  explicit SessionReviewServiceError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::int64_t statusCode() const { return statusCode_; }
  const std::optional<std::string>& serverMessage() const { return serverMessage_; }

  // The user text: for httpStatus the server's message when present and not
  // empty, else "Session review request failed (<status>).".
  std::string description() const;

  bool operator==(const SessionReviewServiceError&) const = default;

 private:
  Kind kind_;
  std::int64_t statusCode_ = 0;
  std::optional<std::string> serverMessage_;
};

// The transport's own errors, or the HTTP layer's error passed on unchanged.
using SessionReviewTransportError = std::variant<SessionReviewServiceError, services::HttpTransportError>;
using SessionReviewTransportResult = std::expected<SessionReviewHTTPResponse, SessionReviewTransportError>;

class SessionReviewTransport {
 public:
  virtual ~SessionReviewTransport() = default;

  // `command` is one of "hold", "resume", "notes", "drawings"; anything else
  // fails with invalidEndpointURL before any request is made.
  virtual asio::awaitable<SessionReviewTransportResult> postCommand(std::string apiBaseURL, std::string roomID,
                                                                    std::string command, std::string token,
                                                                    std::vector<std::uint8_t> body) = 0;
  virtual asio::awaitable<SessionReviewTransportResult> fetchSnapshot(std::string apiBaseURL, std::string roomID,
                                                                      std::string participantSid,
                                                                      std::string token) = 0;
  virtual asio::awaitable<SessionReviewTransportResult> fetchNoteDetail(std::string apiBaseURL, std::string roomID,
                                                                        std::string noteID, std::string participantSid,
                                                                        std::string token) = 0;
  virtual asio::awaitable<SessionReviewTransportResult> fetchFrameImage(std::string apiBaseURL, std::string roomID,
                                                                        std::string frameID, std::string participantSid,
                                                                        std::string token) = 0;
};

}  // namespace qel::conference
