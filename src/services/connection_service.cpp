#include "services/connection_service.hpp"

#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/json_object_reader.hpp"
#include "services/service_replies.hpp"
#include "services/service_urls.hpp"

namespace qel::services {

namespace {

using platform::Json;
using std::chrono::seconds;

constexpr seconds kLookupTimeout{5};
constexpr seconds kRequestTimeout{60};
constexpr seconds kQualityReportTimeout{5};
constexpr double kRateLimitedDefaultSeconds = 60;
constexpr double kWaitingForStreamerDefaultSeconds = 2;

const HttpHeaders& jsonContentType() {
  static const HttpHeaders headers{{"Content-Type", "application/json"}};
  return headers;
}

// Read inline, never through a nested coroutine: once the task is
// cancelled, awaiting one throws operation_aborted.
bool wasCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

bool isWatermarkRefusal(const std::optional<ServiceErrorBody>& body) {
  return body && (body->hasCode("WATERMARK_CONTRACT_REQUIRED") || body->hasCode("WATERMARK_ENFORCEMENT_UNAVAILABLE"));
}

bool isRelayUnavailable(std::int64_t status, const std::optional<ServiceErrorBody>& body) {
  return status == 503 && body && body->hasCode("RELAY_UNAVAILABLE");
}

ConnectionError relayUnavailableFrom(const ServiceErrorBody& body) {
  return ConnectionError::relayUnavailable(body.region, body.message ? body.message : body.error);
}

// A refusal of a credential refresh, viewer's or sender's.
ServiceError refreshRefusal(const HttpReply& reply) {
  const auto status = reply.statusOrMinusOne();
  const auto body = ServiceErrorBody::parse(reply.body);
  if (isWatermarkRefusal(body)) return core::ViewerWatermarkPolicyError::enforcementUnavailable();
  if (isRelayUnavailable(status, body)) return relayUnavailableFrom(*body);
  return ConnectionError::serverError(status, errorMessage(reply.body));
}

ServiceError fromReadError(const RoomInfoReadError& error) {
  if (isInvalidReply(error)) return ConnectionError::invalidResponse();
  return std::get<core::ViewerWatermarkPolicyError>(error);
}

ServiceResult<Json> readJsonObjectBody(std::string_view body) {
  auto parsed = platform::parseJson(body);
  if (!parsed) return std::unexpected(JsonReadError{parsed.error()});
  return std::move(*parsed);
}

platform::JsonResult<ConnectionService::RoomPreview> decodeRoomPreview(const Json& value) {
  ConnectionService::RoomPreview preview;
  platform::JsonObjectReader reader(value, "");
  reader.required({"hasPassword", "has_password"}, platform::jsonBool, preview.hasPassword);
  reader.optional({"displayName", "display_name"}, platform::jsonString, preview.displayName);
  return reader.finish(std::move(preview));
}

platform::JsonResult<bool> decodeSessionStatus(const Json& value) {
  bool hasSession = false;
  platform::JsonObjectReader reader(value, "");
  reader.required({"hasSession", "has_session"}, platform::jsonBool, hasSession);
  return reader.finish(hasSession);
}

template <class T>
ServiceResult<T> decodeBody(std::string_view body, platform::JsonResult<T> (*decode)(const Json&)) {
  auto parsed = platform::parseJson(body);
  if (!parsed) return std::unexpected(JsonReadError{parsed.error()});
  auto decoded = decode(*parsed);
  if (!decoded) return std::unexpected(JsonReadError{decoded.error()});
  return std::move(*decoded);
}

std::string roomTypeForLog(const Json& reply) {
  const auto it = reply.find("room_type");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "editorial";
}

// The relay credential must rotate: a refresh that hands back the old one
// (or none) would leave the receiver or publisher on an expiring credential.
// A session that had none has nothing to rotate.
bool relayCredentialRotated(const std::optional<std::string>& previous, const std::optional<std::string>& renewed) {
  if (!previous || previous->empty()) return true;
  return renewed && !renewed->empty() && *renewed != *previous;
}

}  // namespace

std::shared_ptr<ConnectionService> ConnectionService::create(platform::RunLoop& mainLoop, std::string apiBaseURL,
                                                             std::int64_t maxReconnectAttempts,
                                                             std::shared_ptr<HttpTransport> http) {
  return std::shared_ptr<ConnectionService>(
      new ConnectionService(mainLoop, std::move(apiBaseURL), maxReconnectAttempts, std::move(http)));
}

ConnectionService::ConnectionService(platform::RunLoop& mainLoop, std::string apiBaseURL,
                                     std::int64_t maxReconnectAttempts, std::shared_ptr<HttpTransport> http)
    : mainLoop_(mainLoop),
      logger_(platform::logger("qel.services.connection")),
      reconnectionState_(core::ReconnectionStateMachine::create(mainLoop, maxReconnectAttempts, 1.0, 30.0, 2.0)),
      apiBaseURL_(std::move(apiBaseURL)),
      http_(std::move(http)) {}

platform::SystemTime ConnectionService::now() const { return mainLoop_.clocks().wallNow(); }

asio::awaitable<std::optional<HttpOutcome>> ConnectionService::sendOrCancel(HttpRequest request) {
  try {
    auto operation = http_->send(std::move(request));
    co_return co_await std::move(operation);
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

// ---- Viewer side ---------------------------------------------------------------

asio::awaitable<ServiceResult<HttpReply>> ConnectionService::sendRoomLookup(const std::string& roomKey,
                                                                           bool liveSession) {
  const auto url = roomLookupURL(apiBaseURL_, roomKey, liveSession);
  if (!url) co_return std::unexpected(ConnectionError::invalidResponse());
  HttpRequest request{"GET", *url, {}, {}, kLookupTimeout};
  auto operation = sendOrCancel(std::move(request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(CancellationError{});
  if (!*outcome) co_return std::unexpected(outcome->error());
  if (!(*outcome)->status) co_return std::unexpected(ConnectionError::invalidResponse());
  co_return std::move(**outcome);
}

asio::awaitable<ServiceResult<ConnectionService::RoomPreview>> ConnectionService::fetchRoomPreview(
    std::string roomKey) {
  const auto self = shared_from_this();
  auto operation = sendRoomLookup(roomKey, false);
  auto reply = co_await std::move(operation);
  if (!reply) co_return std::unexpected(reply.error());
  if (*reply->status != 200) co_return std::unexpected(ConnectionError::invalidResponse());
  co_return decodeBody<RoomPreview>(reply->body, decodeRoomPreview);
}

asio::awaitable<ServiceResult<bool>> ConnectionService::roomRequiresPassword(std::string roomKey) {
  auto operation = fetchRoomPreview(std::move(roomKey));
  auto preview = co_await std::move(operation);
  if (!preview) co_return std::unexpected(preview.error());
  co_return preview->hasPassword;
}

asio::awaitable<ServiceResult<bool>> ConnectionService::fetchLiveSessionStatus(std::string roomKey) {
  const auto self = shared_from_this();
  auto operation = sendRoomLookup(roomKey, true);
  auto reply = co_await std::move(operation);
  if (!reply) co_return std::unexpected(reply.error());
  const auto status = *reply->status;
  if (status == 429) {
    co_return std::unexpected(
        ConnectionError::rateLimited(parseRetryAfterHeader(reply->header("Retry-After"), kRateLimitedDefaultSeconds, now())));
  }
  if (status != 200) co_return std::unexpected(ConnectionError::serverError(status, errorMessage(reply->body)));
  co_return decodeBody<bool>(reply->body, decodeSessionStatus);
}

ServiceResult<HttpRequest> ConnectionService::postRequest(std::string_view path, const Json& body,
                                                          std::chrono::seconds timeout) const {
  auto text = platform::dumpJson(body);
  if (!text) return std::unexpected(JsonWriteError{"a text member is not valid UTF-8"});
  return postTextRequest(path, std::move(*text), timeout);
}

ServiceResult<HttpRequest> ConnectionService::postTextRequest(std::string_view path, std::string body,
                                                              std::chrono::seconds timeout) const {
  const auto url = endpointURL(apiBaseURL_, path);
  if (!url) return std::unexpected(ConnectionError::invalidResponse());
  return HttpRequest{"POST", *url, jsonContentType(), std::move(body), timeout};
}

void ConnectionService::beginConnect() {
  ++connectionGeneration_;
  isConnected_.set(false);
  roomInfo_.set(std::nullopt);
  reconnectionState_->markConnecting();
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::connect(ConnectRequest request) {
  Json body = {{"room_key", request.roomKey},
               {"role", request.role},
               {core::ViewerWatermarkPolicy::contractRequestKey, core::ViewerWatermarkPolicy::supportedContractVersion}};
  if (request.streamCode) body["stream_code"] = *request.streamCode;
  if (request.password && !request.password->empty()) body["password"] = *request.password;
  if (request.clientInstanceID) body["client_instance_id"] = *request.clientInstanceID;
  auto built = postRequest("/api/v1/public/p2p/connect", body, kRequestTimeout);
  RoomInfoRequestDefaults defaults{request.roomKey, request.role, request.roomKey, false};
  auto operation = runConnect(std::move(built), std::move(defaults), false);
  co_return co_await std::move(operation);
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::runConnect(ServiceResult<HttpRequest> request,
                                                                       RoomInfoRequestDefaults defaults,
                                                                       bool streamer) {
  const auto self = shared_from_this();
  beginConnect();
  const std::uint64_t generation = connectionGeneration_;
  const auto fail = [this](ServiceError error) -> ServiceResult<RoomInfo> {
    reconnectionState_->markDisconnected();
    return std::unexpected(std::move(error));
  };
  // A body that cannot be written, or a base URL that forms no URL with the
  // path, ends the connect before anything is sent.
  if (!request) co_return fail(request.error());

  auto operation = sendOrCancel(std::move(*request));
  auto outcome = co_await std::move(operation);
  if (connectionGeneration_ != generation) co_return std::unexpected(CancellationError{});
  const bool cancelled = wasCancelled(co_await asio::this_coro::cancellation_state);
  if (!outcome || cancelled) co_return fail(CancellationError{});
  if (!*outcome) co_return fail((*outcome).error());

  const HttpReply& reply = **outcome;
  const auto status = reply.statusOrMinusOne();
  if (status == 200) {
    auto parsed = platform::parseJson(reply.body);
    if (!parsed) co_return fail(ConnectionError::invalidResponse());
    auto info = roomInfoFromConnectReply(*parsed, defaults);
    if (!info) co_return fail(fromReadError(info.error()));
    roomInfo_.set(*info);
    isConnected_.set(true);
    reconnectionState_->markConnected();
    logger_->info("Connected {} type={}", streamer ? "streamer" : "viewer", roomTypeForLog(*parsed));
    co_return std::move(*info);
  }

  reconnectionState_->markDisconnected();
  const auto body = ServiceErrorBody::parse(reply.body);
  if (streamer) {
    if (isWatermarkRefusal(body)) co_return std::unexpected(core::ViewerWatermarkPolicyError::enforcementUnavailable());
    if (isRelayUnavailable(status, body)) co_return std::unexpected(relayUnavailableFrom(*body));
    if (status == 401) co_return std::unexpected(ConnectionError::of(ConnectionError::Kind::invalidKey));
    co_return std::unexpected(ConnectionError::serverError(status, errorMessage(reply.body)));
  }
  if (status == 429) {
    co_return std::unexpected(ConnectionError::rateLimited(
        parseRetryAfterHeader(reply.header("Retry-After"), kRateLimitedDefaultSeconds, now())));
  }
  if (status == 401 && body && body->hasCode("PASSWORD_REQUIRED")) {
    co_return std::unexpected(ConnectionError::of(ConnectionError::Kind::passwordRequired));
  }
  if (status == 401 && body && body->hasCode("INVALID_PASSWORD")) {
    co_return std::unexpected(ConnectionError::of(ConnectionError::Kind::invalidPassword));
  }
  if (isWatermarkRefusal(body)) co_return std::unexpected(core::ViewerWatermarkPolicyError::enforcementUnavailable());
  if (isRelayUnavailable(status, body)) {
    if (body->reason && *body->reason == "waiting_for_streamer") {
      co_return std::unexpected(ConnectionError::waitingForStreamer(
          parseRetryAfterHeader(reply.header("Retry-After"), kWaitingForStreamerDefaultSeconds, now())));
    }
    co_return std::unexpected(relayUnavailableFrom(*body));
  }
  co_return std::unexpected(ConnectionError::serverError(status, errorMessage(reply.body)));
}

ServiceResult<RoomInfo> ConnectionService::readRefreshReply(const HttpOutcome& outcome,
                                                            const RoomInfo& current) const {
  if (!outcome) return std::unexpected(outcome.error());
  const HttpReply& reply = *outcome;
  if (reply.statusOrMinusOne() != 200) return std::unexpected(refreshRefusal(reply));
  auto parsed = readJsonObjectBody(reply.body);
  if (!parsed) return std::unexpected(parsed.error());
  auto updated = roomInfoUpdatedFromRefreshReply(current, *parsed);
  if (!updated) return std::unexpected(fromReadError(updated.error()));
  return std::move(*updated);
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::refreshToken(RoomInfo current) {
  const auto self = shared_from_this();
  const bool viewerRole = current.role == "player" || current.role == "viewer";
  if (!viewerRole || !current.sessionSecret || current.sessionSecret->empty() || !current.participantID ||
      current.participantID->empty()) {
    co_return std::unexpected(ConnectionError::invalidResponse());
  }
  const Json body = {{"room_key", current.roomKey},
                     {"role", current.role},
                     {"room_name", current.roomName},
                     {"session_secret", *current.sessionSecret},
                     {"participant_id", *current.participantID},
                     {core::ViewerWatermarkPolicy::contractRequestKey,
                      core::ViewerWatermarkPolicy::supportedContractVersion}};
  auto request = postRequest("/api/v1/public/p2p/refresh-token", body, kRequestTimeout);
  if (!request) co_return std::unexpected(request.error());
  auto operation = sendOrCancel(std::move(*request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(CancellationError{});

  if (*outcome && (*outcome)->status == 403) {
    const auto errorBody = ServiceErrorBody::parse((*outcome)->body);
    if (errorBody && errorBody->hasCode("TENANT_SUSPENDED")) {
      co_return std::unexpected(ConnectionError::of(ConnectionError::Kind::tenantSuspended));
    }
  }
  auto updated = readRefreshReply(*outcome, current);
  if (!updated) co_return updated;
  if (!relayCredentialRotated(current.relaySubscriberToken, updated->relaySubscriberToken)) {
    co_return std::unexpected(ConnectionError::invalidResponse());
  }
  co_return updated;
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::refreshCredentials(RoomInfo current) {
  if (current.role == "player" || current.role == "viewer") {
    auto operation = refreshToken(std::move(current));
    co_return co_await std::move(operation);
  }
  if (current.role == "streamer") {
    auto operation = refreshStreamerToken(std::move(current));
    co_return co_await std::move(operation);
  }
  co_return std::unexpected(ConnectionError::invalidResponse());
}

void ConnectionService::disconnect() {
  ++connectionGeneration_;
  reconnectionState_->reset();
  isConnected_.set(false);
  roomInfo_.set(std::nullopt);
}

void ConnectionService::scheduleReconnect(std::string roomKey, std::string role) {
  std::weak_ptr<ConnectionService> weak = weak_from_this();
  reconnectionState_->startReconnecting([weak, roomKey, role]() -> asio::awaitable<bool> {
    const auto self = weak.lock();
    if (!self) co_return false;
    auto operation = self->connect(ConnectRequest{roomKey, role, std::nullopt, std::nullopt, std::nullopt});
    auto result = co_await std::move(operation);
    if (!result) throw std::runtime_error(describe(result.error()));
    co_return true;
  });
}

std::optional<std::string> ConnectionService::displayRoomName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(*name);
  if (trimmed.empty() || trimmed.starts_with("qel-room-")) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> ConnectionService::roomID(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(*metadata);
  if (trimmed.empty()) return std::nullopt;
  const auto parsed = platform::parseJson(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return roomIDFromObject(*parsed);
}

// ---- Sending side ---------------------------------------------------------------

asio::awaitable<ServiceResult<std::vector<StreamerRoomInfo>>> ConnectionService::fetchStreamerRooms(
    std::string streamerKey) {
  const auto self = shared_from_this();
  auto request = postRequest("/api/v1/public/streamer/rooms", Json{{"key", streamerKey}}, kRequestTimeout);
  if (!request) co_return std::unexpected(request.error());
  auto operation = sendOrCancel(std::move(*request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(CancellationError{});
  if (!*outcome) co_return std::unexpected((*outcome).error());
  const HttpReply& reply = **outcome;
  if (!reply.status) co_return std::unexpected(ConnectionError::invalidResponse());
  if (*reply.status == 401) co_return std::unexpected(ConnectionError::of(ConnectionError::Kind::invalidKey));
  if (*reply.status != 200) {
    co_return std::unexpected(ConnectionError::serverError(*reply.status, errorMessage(reply.body)));
  }
  co_return decodeBody<std::vector<StreamerRoomInfo>>(reply.body, streamerRoomsFromReply);
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::connectStreamer(std::string streamerKey,
                                                                            std::string roomKey,
                                                                            std::optional<std::string> streamName,
                                                                            std::optional<std::string> client) {
  Json body = {{"key", streamerKey}, {"room_key", roomKey}, {"plan_media_cap", true}};
  if (streamName && !streamName->empty()) body["stream_name"] = *streamName;
  if (client && !client->empty()) body["client"] = *client;
  auto built = postRequest("/api/v1/public/streamer/connect", body, kRequestTimeout);
  RoomInfoRequestDefaults defaults{roomKey, "streamer", roomKey, true};
  auto operation = runConnect(std::move(built), std::move(defaults), true);
  co_return co_await std::move(operation);
}

asio::awaitable<ServiceResult<RoomInfo>> ConnectionService::refreshStreamerToken(RoomInfo current) {
  const auto self = shared_from_this();
  auto session = StreamerSessionRequest::make(current, std::nullopt);
  if (!session) co_return std::unexpected(session.error());
  auto body = session->toJson();
  if (!body) co_return std::unexpected(JsonWriteError{body.error()});
  auto request = postRequest("/api/v1/public/streamer/refresh-token", *body, kRequestTimeout);
  if (!request) co_return std::unexpected(request.error());
  auto operation = sendOrCancel(std::move(*request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(CancellationError{});
  auto updated = readRefreshReply(*outcome, current);
  if (!updated) co_return updated;
  if (!relayCredentialRotated(current.relayPublisherToken, updated->relayPublisherToken)) {
    co_return std::unexpected(ConnectionError::invalidResponse());
  }
  co_return updated;
}

asio::awaitable<ServiceResult<StreamerViewerHealth>> ConnectionService::reportSessionQuality(
    StreamerQualityWindow window, RoomInfo current) {
  const auto self = shared_from_this();
  if (wasCancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(CancellationError{});
  auto session = StreamerSessionRequest::make(current, std::move(window));
  if (!session) co_return std::unexpected(session.error());
  auto body = session->toJsonText();
  if (!body) co_return std::unexpected(JsonWriteError{body.error()});
  auto request = postTextRequest("/api/v1/public/streamer/session-quality", std::move(*body), kQualityReportTimeout);
  if (!request) co_return std::unexpected(request.error());
  auto operation = sendOrCancel(std::move(*request));
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(CancellationError{});
  if (!*outcome) co_return std::unexpected((*outcome).error());
  const HttpReply& reply = **outcome;
  if (!reply.status) co_return std::unexpected(ConnectionError::invalidResponse());
  if (*reply.status != 200) co_return std::unexpected(ConnectionError::serverError(*reply.status, std::nullopt));
  co_return decodeBody<StreamerViewerHealth>(reply.body, StreamerViewerHealth::fromJson);
}

}  // namespace qel::services
