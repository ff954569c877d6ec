// Session review over the service's HTTP interface: every request goes to
// "<base>/api/v1/public/session-review/<room>[/...]" with the access token
// as a bearer credential, through the given HttpTransport (curl in programs,
// a fake in tests), nothing cached, no cookies. A transfer that receives
// nothing for 15 s, or takes 30 s in all, ends as timed out (the request's
// own 60 s never binds below these). A still's body stops one byte past the
// still limit: verification refuses it by its length, so the rest is never
// downloaded. A token
// holding a control character (a line break would smuggle in headers of its
// own) fails the request with an HttpTransportError before anything is sent.
//
// Threads: stateless beyond the HTTP transport; any number of requests may
// be in flight at once, from any executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "conference/base/session_review_transport.hpp"
#include "services/http_transport.hpp"

namespace qel::conference {

class HttpSessionReviewTransport final : public SessionReviewTransport {
 public:
  static constexpr std::chrono::seconds idleTimeout{15};
  static constexpr std::chrono::seconds totalTimeout{30};
  // One byte past the still limit: enough to refuse an oversized still.
  static constexpr std::size_t maximumStillReplyBytes = 524289;

  // `http` absent: a CurlHttpTransport of its own.
  explicit HttpSessionReviewTransport(std::shared_ptr<services::HttpTransport> http = nullptr);

  asio::awaitable<SessionReviewTransportResult> postCommand(std::string apiBaseURL, std::string roomID,
                                                            std::string command, std::string token,
                                                            std::vector<std::uint8_t> body) override;
  asio::awaitable<SessionReviewTransportResult> fetchSnapshot(std::string apiBaseURL, std::string roomID,
                                                              std::string participantSid, std::string token) override;
  asio::awaitable<SessionReviewTransportResult> fetchNoteDetail(std::string apiBaseURL, std::string roomID,
                                                                std::string noteID, std::string participantSid,
                                                                std::string token) override;
  asio::awaitable<SessionReviewTransportResult> fetchFrameImage(std::string apiBaseURL, std::string roomID,
                                                                std::string frameID, std::string participantSid,
                                                                std::string token) override;

 private:
  asio::awaitable<SessionReviewTransportResult> send(services::HttpRequest request);

  std::shared_ptr<services::HttpTransport> http_;
};

}  // namespace qel::conference
