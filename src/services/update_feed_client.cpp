#include "services/update_feed_client.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/url.hpp"

namespace qel::services {

namespace {

using Kind = UpdateCheckError::Kind;

constexpr auto kFeedTimeout = std::chrono::seconds(30);

struct FeedItem {
  std::string versionText;
  UpdateVersion version;
  std::optional<std::string> channel;
  std::string releasePage;
  std::optional<std::string> notes;
};

UpdateCheckError failure(Kind kind, std::string detail = {}) { return {.kind = kind, .detail = std::move(detail)}; }

std::expected<FeedItem, UpdateCheckError> readItem(const platform::Json& value, const std::string& path) {
  FeedItem item;
  platform::JsonObjectReader reader(value, path);
  reader.required("version", platform::jsonString, item.versionText);
  reader.optional("channel", platform::jsonString, item.channel);
  reader.required("releasePage", platform::jsonString, item.releasePage);
  reader.optional("notes", platform::jsonString, item.notes);
  if (const auto status = reader.status(); !status) {
    return std::unexpected(failure(Kind::invalidFeed, status.error().description()));
  }
  const auto version = UpdateVersion::parse(item.versionText);
  if (!version) return std::unexpected(failure(Kind::invalidFeed, path + ".version: not a version"));
  item.version = *version;
  if (!isHttpsURL(item.releasePage)) return std::unexpected(failure(Kind::releasePageNotHttps));
  return item;
}

std::expected<std::vector<FeedItem>, UpdateCheckError> readFeed(std::string_view body) {
  const auto json = platform::parseJson(body);
  if (!json) return std::unexpected(failure(Kind::notJson));
  std::optional<platform::Json> items;
  platform::JsonObjectReader reader(*json, "");
  reader.required(
      "items",
      [](const platform::Json& v, std::string_view p) -> platform::JsonResult<platform::Json> {
        if (!v.is_array()) return std::unexpected(platform::JsonError::typeMismatch(p, "an array"));
        return v;
      },
      items);
  if (const auto status = reader.status(); !status) {
    return std::unexpected(failure(Kind::invalidFeed, status.error().description()));
  }
  std::vector<FeedItem> read;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = readItem((*items)[i], fmt::format("items[{}]", i));
    if (!item) return std::unexpected(std::move(item.error()));
    read.push_back(std::move(*item));
  }
  return read;
}

}  // namespace

std::string UpdateCheckError::description() const {
  switch (kind) {
    case Kind::feedNotHttps: return "The update feed's address is not an https address.";
    case Kind::unreachable: return fmt::format("The update feed could not be reached: {}.", detail);
    case Kind::httpStatus: return fmt::format("The update feed answered with HTTP status {}.", status);
    case Kind::feedTooLarge: return "The update feed is larger than 1 MiB.";
    case Kind::notJson: return "The update feed is not JSON.";
    case Kind::invalidFeed: return fmt::format("The update feed is not valid ({}).", detail);
    case Kind::releasePageNotHttps: return "The update feed names a release page that is not an https address.";
  }
  return "The update check failed.";
}

bool isHttpsURL(std::string_view text) {
  const auto url = platform::Url::parse(text);
  return url && url->scheme == "https" && url->hasHost();
}

UpdateFeedClient::UpdateFeedClient(std::shared_ptr<HttpTransport> transport, std::string currentVersion)
    : transport_(std::move(transport)),
      currentVersion_(UpdateVersion::parse(currentVersion).value_or(UpdateVersion{.numbers = {0}, .preRelease = {}})) {}

asio::awaitable<UpdateCheckOutcome> UpdateFeedClient::check(std::string feedURL,
                                                            std::set<std::string> allowedChannels) const {
  if (!isHttpsURL(feedURL)) co_return std::unexpected(failure(Kind::feedNotHttps));
  HttpRequest request{.method = "GET",
                      .url = std::move(feedURL),
                      .headers = {{"Accept", "application/json"}},
                      .body = {},
                      .timeout = kFeedTimeout,
                      .maximumReplyBytes = kMaximumFeedBytes};
  const auto transport = transport_;
  auto outcome = co_await transport->send(std::move(request));
  if (!outcome) {
    if (outcome.error().replyTooLarge) co_return std::unexpected(failure(Kind::feedTooLarge));
    co_return std::unexpected(failure(Kind::unreachable, outcome.error().description()));
  }
  if (outcome->statusOrMinusOne() != 200) {
    co_return std::unexpected(
        UpdateCheckError{.kind = Kind::httpStatus, .status = outcome->statusOrMinusOne(), .detail = {}});
  }
  co_return evaluate(outcome->body, currentVersion_, allowedChannels);
}

UpdateCheckOutcome UpdateFeedClient::evaluate(std::string_view body, const UpdateVersion& currentVersion,
                                              const std::set<std::string>& allowedChannels) {
  if (body.size() > kMaximumFeedBytes) return std::unexpected(failure(Kind::feedTooLarge));
  auto items = readFeed(body);
  if (!items) return std::unexpected(std::move(items.error()));
  const FeedItem* newest = nullptr;
  for (const auto& item : *items) {
    if (item.channel && !allowedChannels.contains(*item.channel)) continue;
    if (newest == nullptr || item.version > newest->version) newest = &item;
  }
  if (newest == nullptr || newest->version <= currentVersion) return std::optional<AvailableUpdate>();
  return AvailableUpdate{.version = newest->versionText,
                         .channel = newest->channel,
                         .releasePage = newest->releasePage,
                         .notes = newest->notes.value_or("")};
}

}  // namespace qel::services
