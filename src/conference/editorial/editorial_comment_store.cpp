/*
 * Turns a request about a room's saved comments into an HTTP exchange and the reply into a comment
 * list. Control runs from resolve(), which only shapes a body, to send(), which has request() form
 * the message, passes it to perform and decodes the answer. A step that fails ends the exchange
 * with an error value. The store has to stay alive until an awaited operation ends, because the
 * coroutines reach its members through it.
 */
#include "conference/editorial/editorial_comment_store.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/url.hpp"
#include "services/url_path_escaping.hpp"

namespace qel::conference {

namespace {

constexpr std::string_view kCommentsPathPrefix = "/api/v1/public/session-review/";

EditorialCommentStoreResult failure(SessionReviewServiceError::Kind kind) {
  return std::unexpected(SessionReviewTransportError(SessionReviewServiceError(kind)));
}

}  // namespace

// The closure shares ownership of the transport. Its coroutine reads `http` from the closure
// object, so the Perform must outlive the operations it started.
EditorialCommentStore::Perform EditorialCommentStore::defaultPerform(std::shared_ptr<services::HttpTransport> http) {
  return [http = std::move(http)](services::HttpRequest request) -> asio::awaitable<services::HttpOutcome> {
    auto operation = http->send(std::move(request));
    co_return co_await std::move(operation);
  };
}

std::optional<services::HttpRequest> EditorialCommentStore::request(std::string_view path,
                                                                    std::optional<platform::Json> body,
                                                                    std::string_view participantSid) const {
  // Blanks go first, since one at the end would hide the slashes: "base// " becomes "base", and
  // the prefix brings its own leading slash.
  auto base = core::trimmingWhitespaceAndNewlines(apiBaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The room is escaped as a single segment, so a slash inside it cannot add a path level, while
  // `path` goes in unescaped.
  auto url = fmt::format("{}{}{}{}", base, kCommentsPathPrefix, services::percentEncodedPathSegment(roomID), path);
  // Checked before the query is added: a "?" or "#" found here came from the base or the path, and
  // the participant item would end up behind it.
  const auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->hasHost() || parsed->query || parsed->fragment) return std::nullopt;

  services::HttpRequest request;
  request.timeout = totalTimeout;
  request.idleTimeout = idleTimeout;
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (!body) {
    request.method = "GET";
    request.url = fmt::format("{}?participant_sid={}", url, services::percentEncodedQueryValue(participantSid));
    return request;
  }
  // Setting a member by name on an array or a string would throw, so only objects go on.
  if (!body->is_object()) return std::nullopt;
  (*body)["version"] = 1;
  (*body)["participantSid"] = std::string(participantSid);
  auto text = platform::dumpJson(*body);
  if (!text) return std::nullopt;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(*text);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

asio::awaitable<EditorialCommentStoreResult> EditorialCommentStore::send(std::string path,
                                                                         std::optional<platform::Json> body,
                                                                         std::string participantSid) const {
  auto built = request(path, std::move(body), participantSid);
  // A body that is no object or cannot be written as text ends here too, with the same error kind
  // as a bad URL.
  if (!built) co_return failure(SessionReviewServiceError::Kind::invalidEndpointURL);
  // The token comes from the service: one with a line break is never sent.
  if (auto refusal = services::unsendableRequest(*built)) {
    co_return std::unexpected(SessionReviewTransportError(std::move(*refusal)));
  }
  auto operation = perform(std::move(*built));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(SessionReviewTransportError(std::move(outcome.error())));
  if (!outcome->status) co_return failure(SessionReviewServiceError::Kind::invalidHTTPResponse);
  const auto status = *outcome->status;
  // Only 200 to 299 counts as success; a 302, for example, becomes an error and its body is not
  // decoded.
  if (status < 200 || status > 299) {
    co_return std::unexpected(SessionReviewTransportError(SessionReviewServiceError::httpStatus(status, std::nullopt)));
  }
  // The span only views the body, which stays alive in `outcome` until decoding is done.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(outcome->body.data());
  auto comments =
      SavedEditorialComment::decodeList(std::span(bytes, outcome->body.size()), std::chrono::system_clock::now());
  if (!comments) co_return failure(SessionReviewServiceError::Kind::invalidHTTPResponse);
  co_return std::move(*comments);
}

asio::awaitable<EditorialCommentStoreResult> EditorialCommentStore::resolve(std::string authorIdentity,
                                                                            std::string wireId, bool resolved,
                                                                            std::string participantSid) const {
  // A list of name and value pairs becomes a JSON object, the one kind of body request() accepts.
  platform::Json body = {
      {"authorIdentity", std::move(authorIdentity)}, {"wireId", std::move(wireId)}, {"resolved", resolved}};
  auto operation = send("/comments/resolve", std::move(body), std::move(participantSid));
  co_return co_await std::move(operation);
}

}  // namespace qel::conference
