#include "conference/review/http_session_review_transport.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "conference/review/session_review_protocol.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/url.hpp"
#include "services/curl_http_transport.hpp"
#include "services/url_path_escaping.hpp"

namespace qel::conference {

namespace {

static_assert(HttpSessionReviewTransport::maximumStillReplyBytes == SessionReviewProtocol::maxStillBytes + 1);

constexpr std::string_view reviewPathPrefix = "/api/v1/public/session-review/";
constexpr std::array<std::string_view, 4> reviewCommands{"hold", "resume", "notes", "drawings"};

// The trimmed base URL without its trailing slashes, then the review path of
// the room and the operation's suffix (already encoded); absent when the base
// is empty or the result is no absolute URL with a host.
std::optional<std::string> reviewEndpoint(std::string_view apiBaseURL, std::string_view roomID,
                                          std::string_view suffix) {
  auto base = core::trimmingWhitespaceAndNewlines(apiBaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  auto url =
      fmt::format("{}{}{}{}", base, reviewPathPrefix, services::percentEncodedPathSegment(roomID), suffix);
  const auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->hasHost() || parsed->query || parsed->fragment) return std::nullopt;
  return url;
}

std::optional<std::string> reviewQueryEndpoint(std::string_view apiBaseURL, std::string_view roomID,
                                               std::string_view suffix, std::string_view participantSid) {
  auto url = reviewEndpoint(apiBaseURL, roomID, suffix);
  if (!url) return std::nullopt;
  return fmt::format("{}?participant_sid={}", *url, services::percentEncodedQueryValue(participantSid));
}

services::HttpRequest reviewRequest(std::string method, std::string url, std::string_view token,
                                    std::string_view accept) {
  services::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = HttpSessionReviewTransport::totalTimeout;
  request.idleTimeout = HttpSessionReviewTransport::idleTimeout;
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                     {"Accept", std::string(accept)},
                     {"Cache-Control", "no-store"}};
  return request;
}

SessionReviewTransportResult invalidEndpoint() {
  return std::unexpected(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidEndpointURL));
}

}  // namespace

HttpSessionReviewTransport::HttpSessionReviewTransport(std::shared_ptr<services::HttpTransport> http)
    : http_(http ? std::move(http) : std::make_shared<services::CurlHttpTransport>()) {}

asio::awaitable<SessionReviewTransportResult> HttpSessionReviewTransport::postCommand(std::string apiBaseURL,
                                                                                      std::string roomID,
                                                                                      std::string command,
                                                                                      std::string token,
                                                                                      std::vector<std::uint8_t> body) {
  if (std::ranges::find(reviewCommands, command) == reviewCommands.end()) co_return invalidEndpoint();
  auto url = reviewEndpoint(apiBaseURL, roomID, "/" + command);
  if (!url) co_return invalidEndpoint();
  auto request = reviewRequest("POST", std::move(*url), token, "application/json");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body.assign(body.begin(), body.end());
  auto operation = send(std::move(request));
  co_return co_await std::move(operation);
}

asio::awaitable<SessionReviewTransportResult> HttpSessionReviewTransport::fetchSnapshot(std::string apiBaseURL,
                                                                                        std::string roomID,
                                                                                        std::string participantSid,
                                                                                        std::string token) {
  auto url = reviewQueryEndpoint(apiBaseURL, roomID, "", participantSid);
  if (!url) co_return invalidEndpoint();
  auto operation = send(reviewRequest("GET", std::move(*url), token, "application/json"));
  co_return co_await std::move(operation);
}

asio::awaitable<SessionReviewTransportResult> HttpSessionReviewTransport::fetchNoteDetail(
    std::string apiBaseURL, std::string roomID, std::string noteID, std::string participantSid, std::string token) {
  const auto suffix = "/notes/" + services::percentEncodedPathSegment(noteID);
  auto url = reviewQueryEndpoint(apiBaseURL, roomID, suffix, participantSid);
  if (!url) co_return invalidEndpoint();
  auto operation = send(reviewRequest("GET", std::move(*url), token, "application/json"));
  co_return co_await std::move(operation);
}

asio::awaitable<SessionReviewTransportResult> HttpSessionReviewTransport::fetchFrameImage(
    std::string apiBaseURL, std::string roomID, std::string frameID, std::string participantSid, std::string token) {
  const auto suffix = "/frames/" + services::percentEncodedPathSegment(frameID);
  auto url = reviewQueryEndpoint(apiBaseURL, roomID, suffix, participantSid);
  if (!url) co_return invalidEndpoint();
  auto request = reviewRequest("GET", std::move(*url), token, "image/jpeg");
  request.maximumReplyBytes = maximumStillReplyBytes;
  request.deliverCutReply = true;
  auto operation = send(std::move(request));
  co_return co_await std::move(operation);
}

asio::awaitable<SessionReviewTransportResult> HttpSessionReviewTransport::send(services::HttpRequest request) {
  // The token comes from the service; a line break or another control
  // character in it would end the header early and let it add headers of its
  // own, so such a request is never sent, whatever the HTTP transport.
  if (auto refusal = services::unsendableRequest(request)) {
    co_return std::unexpected(SessionReviewTransportError(std::move(*refusal)));
  }
  auto operation = http_->send(std::move(request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(SessionReviewTransportError(std::move(outcome.error())));
  // A reply without a status line is no HTTP response.
  if (!outcome->status) {
    co_return std::unexpected(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse));
  }
  co_return SessionReviewHTTPResponse{.statusCode = *outcome->status,
                                      .contentType = outcome->header("Content-Type"),
                                      .data = std::vector<std::uint8_t>(outcome->body.begin(), outcome->body.end()),
                                      .bodyCut = outcome->bodyCut};
}

}  // namespace qel::conference
