// The service's store of a room's saved review comments, so that comments
// outlive the room and reach participants who were not present: list them,
// save one, resolve or reopen one. Every request is answered with the room's
// saved comments.
//
//   GET  {base}/api/v1/public/session-review/{room}/comments?participant_sid={sid}
//   POST {base}/api/v1/public/session-review/{room}/comments          {"wireId", "content", ...}
//   POST {base}/api/v1/public/session-review/{room}/comments/resolve  {"authorIdentity", "wireId", "resolved"}
//
// POST bodies carry "version" 1 and "participantSid". The author of a
// comment is whoever the bearer token names on the service: no body carries
// a sender. Nothing is retried here.
//
// A value without shared state: requests may run concurrently on any loop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "conference/base/session_review_transport.hpp"
#include "conference/editorial/saved_editorial_comment.hpp"
#include "platform/data/json.hpp"
#include "services/http_transport.hpp"

namespace qel::conference {

using EditorialCommentStoreResult = std::expected<std::vector<SavedEditorialComment>, SessionReviewTransportError>;

struct EditorialCommentStore {
  using Perform = std::function<asio::awaitable<services::HttpOutcome>(services::HttpRequest)>;

  // A transfer ends when nothing arrives for 12 s, and in any case after
  // 20 s; the request itself then needs no longer limit.
  static constexpr std::chrono::seconds idleTimeout{12};
  static constexpr std::chrono::seconds totalTimeout{20};

  std::string apiBaseURL;  // blanks around it and trailing slashes are allowed
  std::string roomID;
  std::string token;
  Perform perform;

  // `perform` over one HTTP client (HTTPS only, no redirects, replies
  // capped by the transport).
  static Perform defaultPerform(std::shared_ptr<services::HttpTransport> http);

  // `body` none: GET with the "participant_sid" query item. Otherwise a
  // POST of the object with "version" and "participantSid" set (replacing
  // any of those names). `path` begins with "/".
  asio::awaitable<EditorialCommentStoreResult> send(std::string path, std::optional<platform::Json> body,
                                                    std::string participantSid) const;
  asio::awaitable<EditorialCommentStoreResult> resolve(std::string authorIdentity, std::string wireId, bool resolved,
                                                       std::string participantSid) const;

  // The request `send` would hand to `perform`; none when the URL cannot be
  // formed from base, room and path.
  std::optional<services::HttpRequest> request(std::string_view path, std::optional<platform::Json> body,
                                               std::string_view participantSid) const;
};

}  // namespace qel::conference
