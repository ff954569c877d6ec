/*
 * Connects to the streamer service and rewrites the publish options with the room it returns. The
 * session is created on a fresh queue and connected, then the room's URLs, tokens and type are
 * copied into the options and validated. On success the queue, session and room description move
 * together into a ServiceRoom, whose destructor stops the session. Until then a failure has to
 * stop the session itself before returning.
 */
#include "service_room.hpp"

#include <utility>

#include <fmt/format.h>

#include "services/curl_http_transport.hpp"
#include "services/service_error.hpp"

namespace qel::publish {

namespace {

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// What the room lacks, or what the options then refuse, is one line.
std::optional<std::string> useServiceRoom(PublishOptions& options, const services::RoomInfo& room) {
  // An empty string counts as missing. The check comes before the first assignment, so a room
  // without a relay leaves the options untouched.
  if (!hasText(room.relayURL) || !hasText(room.relayPublisherToken))
    return fmt::format("the service's room {} has no relay for the streamer", room.roomKey);
  options.roomServiceUrl = room.serverURL;
  options.roomToken = room.token;
  options.relayUrl = *room.relayURL;
  options.token = *room.relayPublisherToken;
  options.room = room.roomKey;
  options.roomType = room.roomType;
  // Validation sees the merged options, so the caller's own values are already replaced even when
  // this returns an error.
  if (const auto problem = validate(options)) return fmt::format("the service's room cannot be used: {}", *problem);
  return std::nullopt;
}

}  // namespace

ServiceRoom::ServiceRoom(std::unique_ptr<platform::SerialQueue> queue,
                         std::shared_ptr<services::StreamerServiceSession> session, services::RoomInfo room)
    : queue_(std::move(queue)), session_(std::move(session)), room_(std::move(room)) {}

// A moved-from ServiceRoom holds a null session and stops nothing.
ServiceRoom::~ServiceRoom() {
  // The session goes before the queue it runs on.
  if (session_) session_->stop();
  session_.reset();
}

std::expected<std::optional<ServiceRoom>, std::string> connectThroughService(PublishOptions& options) {
  // This is success with an empty optional, which callers must tell apart from an error.
  if (!options.serviceUrl) return std::nullopt;
  auto queue = std::make_unique<platform::SerialQueue>("qel.publish.service", "publish-service");
  auto session = services::StreamerServiceSession::create(
      *queue, std::make_shared<services::CurlHttpTransport>(),
      {.serviceURL = *options.serviceUrl,
       .streamerKey = options.streamerKey.value_or(""),
       .roomKey = options.serviceRoomKey.value_or(""),
       .streamName = options.streamName,
       .client = std::nullopt,
       .refreshPolicy = services::RelayTokenRefreshPolicy::make(300, 30, 5, 60, 5),
       .nextQualitySample = {}});
  auto room = session->connect();
  if (!room) {
    session->stop();
    return std::unexpected(fmt::format("cannot come in through the service {}: {}", *options.serviceUrl,
                                       services::describe(room.error())));
  }
  if (auto problem = useServiceRoom(options, *room)) {
    session->stop();
    return std::unexpected(std::move(*problem));
  }
  // The room is moved from here, so useServiceRoom has to read it first.
  return std::optional<ServiceRoom>(std::in_place, std::move(queue), std::move(session), std::move(*room));
}

}  // namespace qel::publish
