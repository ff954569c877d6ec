// Reads the update feed: which release is the newest the viewer may have,
// and whether it is newer than the running program. Only reads: nothing
// named by the feed is ever downloaded or run; its release page is for the
// viewer to open.
//
// The feed is one JSON object over HTTPS (the transport never turns
// verification off), at most kMaximumFeedBytes:
//
//   {"items": [{"version": "1.4.0", "releasePage": "https://...", "notes": "..."},
//              {"version": "1.5.0-beta.1", "channel": "beta", "releasePage": "https://..."}]}
//
// An item without "channel" belongs to the default channel, which every
// viewer gets; an item with one counts only when that channel is allowed.
// Every item must carry a version (update_version.hpp) and an https release
// page, or the whole feed is refused: a feed that is wrong in part is not
// trusted for the rest.
//
// Threads: check() from any coroutine; it resumes where the transport does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "services/http_transport.hpp"
#include "services/update_version.hpp"

namespace qel::services {

// A release newer than the running program.
struct AvailableUpdate {
  std::string version;  // as the feed writes it
  std::optional<std::string> channel;
  std::string releasePage;  // an https URL
  std::string notes;

  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct UpdateCheckError {
  enum class Kind : std::uint8_t {
    feedNotHttps,         // the feed's address is no https URL; nothing was sent
    unreachable,          // no HTTP reply (detail: the transport's reason)
    httpStatus,           // a reply other than 200 (status)
    feedTooLarge,         // more than kMaximumFeedBytes
    notJson,              // the body is no JSON text
    invalidFeed,          // JSON, but not the feed's shape (detail: where)
    releasePageNotHttps,  // an item's release page is no https URL
  };
  Kind kind = Kind::invalidFeed;
  std::int64_t status = 0;
  std::string detail;

  // The reason shown under "Update check failed".
  std::string description() const;

  friend bool operator==(const UpdateCheckError&, const UpdateCheckError&) = default;
};

// The newest allowed release when it is newer than the program; absent when
// the program is up to date.
using UpdateCheckOutcome = std::expected<std::optional<AvailableUpdate>, UpdateCheckError>;

class UpdateFeedClient {
 public:
  static constexpr std::size_t kMaximumFeedBytes = std::size_t{1} << 20;

  // `currentVersion`: the running program's version (the build's version;
  // a text that is no version counts as 0).
  UpdateFeedClient(std::shared_ptr<HttpTransport> transport, std::string currentVersion);

  asio::awaitable<UpdateCheckOutcome> check(std::string feedURL, std::set<std::string> allowedChannels) const;

  // The decision without the transfer: what a feed body means for a
  // program of `currentVersion` with those channels allowed.
  static UpdateCheckOutcome evaluate(std::string_view body, const UpdateVersion& currentVersion,
                                     const std::set<std::string>& allowedChannels);

 private:
  std::shared_ptr<HttpTransport> transport_;
  UpdateVersion currentVersion_;
};

// True for an absolute https URL with a host, the only kind the update
// layer fetches or offers to open.
bool isHttpsURL(std::string_view text);

}  // namespace qel::services
