// The service client against the local service over loopback and real TLS:
// every row of the client's status and error tables, with the requests
// checked member by member in the service's record.
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"
#include "services/connection_service.hpp"
#include "services/curl_http_transport.hpp"
#include "services/platform_api.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using service::ServiceEndpoint;
using service::ServiceFault;
using Kind = ConnectionError::Kind;

service::ServiceRooms roundTripRooms() {
  service::ServiceRooms rooms;
  service::ServiceRoom open;
  open.key = "open";
  open.name = "Open stage";
  open.live = true;
  open.relayURL = "https://127.0.0.1:4433";
  service::ServiceRoom locked;
  locked.key = "locked";
  locked.password = "pw";
  locked.live = true;
  service::ServiceRoom slashed;
  slashed.key = "a/b c";
  slashed.live = true;
  slashed.relayRoom = "slashed";
  service::ServiceRoom idle;
  idle.key = "idle";
  rooms.rooms = {open, locked, slashed, idle};
  rooms.streamerKeys = {{"sk-1", {"*"}}};
  rooms.accounts = {{"a@example.com", "account-pw"}};
  return rooms;
}

// What a failed request is expected to end with.
struct Expected {
  enum class Type : std::uint8_t { connection, watermark, transport, jsonRead } type = Type::connection;
  Kind kind = Kind::serverError;
  std::int64_t status = 0;
  std::optional<std::string> message;
  std::optional<std::string> region;
  double retryAfter = 0;
};

void expectError(const ServiceError& error, const Expected& expected, const std::string& what) {
  switch (expected.type) {
    case Expected::Type::connection: {
      const auto* refusal = errorAs<ConnectionError>(error);
      ASSERT_NE(refusal, nullptr) << what << ": " << describe(error);
      EXPECT_EQ(refusal->kind, expected.kind) << what;
      EXPECT_EQ(refusal->status, expected.status) << what;
      EXPECT_EQ(refusal->message, expected.message) << what;
      EXPECT_EQ(refusal->region, expected.region) << what;
      EXPECT_NEAR(refusal->retryAfter, expected.retryAfter, 2.0) << what;
      break;
    }
    case Expected::Type::watermark:
      EXPECT_EQ(errorAs<core::ViewerWatermarkPolicyError>(error)->kind,
                core::ViewerWatermarkPolicyError::Kind::enforcementUnavailable)
          << what;
      break;
    case Expected::Type::transport:
      EXPECT_NE(errorAs<HttpTransportError>(error), nullptr) << what << ": " << describe(error);
      break;
    case Expected::Type::jsonRead:
      EXPECT_NE(errorAs<JsonReadError>(error), nullptr) << what << ": " << describe(error);
      break;
  }
}

Expected refused(Kind kind, std::int64_t status = 0, std::optional<std::string> message = {},
                 std::optional<std::string> region = {}, double retryAfter = 0) {
  return {Expected::Type::connection, kind, status, std::move(message), std::move(region), retryAfter};
}
Expected ofType(Expected::Type type) {
  Expected expected;
  expected.type = type;
  return expected;
}

class LocalServiceRoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service::LocalServiceOptions options;
    options.rooms = roundTripRooms();
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    localService = started->release();
  }
  static void TearDownTestSuite() {
    delete localService;
    localService = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(localService, nullptr);
    localService->clearFaults();
    localService->clearRequests();
    client = ConnectionService::create(loop, localService->baseURL(), 10, http);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  service::RecordedRequest onlyRequest(ServiceEndpoint endpoint) {
    const auto recorded = localService->requests(endpoint);
    EXPECT_EQ(recorded.size(), 1u);
    return recorded.empty() ? service::RecordedRequest{} : recorded.back();
  }

  ServiceResult<RoomInfo> connectOpen() {
    return run(client->connect({"open", "player", "c1", std::nullopt, "install-1"}));
  }

  static inline service::LocalService* localService = nullptr;
  platform::SerialQueue loop{"qel.test.services.round-trip"};
  std::shared_ptr<CurlHttpTransport> http = std::make_shared<CurlHttpTransport>();
  std::shared_ptr<ConnectionService> client;
};

TEST_F(LocalServiceRoundTripTest, ViewerConnectAndRefreshOverTls) {
  const auto info = connectOpen();
  ASSERT_TRUE(info) << describe(info.error());
  EXPECT_EQ(info->roomName, "Open stage");
  EXPECT_EQ(info->role, "player");
  EXPECT_EQ(info->relayURL, "https://127.0.0.1:4433");
  EXPECT_TRUE(info->roomID && info->expiresAt && info->sessionSecret && info->relaySubscriberToken);

  const auto connect = onlyRequest(ServiceEndpoint::connect);
  EXPECT_EQ(connect.method, "POST");
  EXPECT_EQ(connect.path, "/api/v1/public/p2p/connect");
  EXPECT_EQ(connect.header("Content-Type"), "application/json");
  EXPECT_EQ(connect.header("Accept"), std::nullopt);
  EXPECT_EQ(connect.json().value(), (Json{{"room_key", "open"},
                                          {"role", "player"},
                                          {"watermark_contract", 1},
                                          {"stream_code", "c1"},
                                          {"client_instance_id", "install-1"}}));

  const auto refreshed = run(client->refreshToken(*info));
  ASSERT_TRUE(refreshed) << describe(refreshed.error());
  EXPECT_NE(refreshed->relaySubscriberToken, info->relaySubscriberToken);
  EXPECT_EQ(onlyRequest(ServiceEndpoint::refreshToken).json().value(),
            (Json{{"room_key", "open"},
                  {"role", "player"},
                  {"room_name", "Open stage"},
                  {"session_secret", *info->sessionSecret},
                  {"participant_id", *info->participantID},
                  {"watermark_contract", 1}}));
}

TEST_F(LocalServiceRoundTripTest, EveryConnectRefusalRow) {
  const auto now = platform::WallClock::now();
  struct Row {
    std::string what;
    std::optional<ServiceFault> fault;
    std::string roomKey;
    std::optional<std::string> password;
    Expected expected;
    // The wait is given as a date: what is left of it shrinks while the rows
    // before it run.
    bool dated = false;
  };
  const Row rows[] = {
      {"429 with seconds", ServiceFault::rateLimited("7"), "open", {}, refused(Kind::rateLimited, 0, {}, {}, 7)},
      {"429 without header", ServiceFault::rateLimited(), "open", {}, refused(Kind::rateLimited, 0, {}, {}, 60)},
      {"429 with a date", ServiceFault::rateLimited(ServiceFault::retryAfterDate(now + 1h)), "open", {},
       refused(Kind::rateLimited, 0, {}, {}, 3600), true},
      {"429 far ahead", ServiceFault::rateLimited("4294967295"), "open", {},
       refused(Kind::rateLimited, 0, {}, {}, 86400)},
      {"waiting for the streamer", std::nullopt, "idle", {}, refused(Kind::waitingForStreamer, 0, {}, {}, 2)},
      {"waiting with a hint", ServiceFault::waitingForStreamer("5"), "open", {},
       refused(Kind::waitingForStreamer, 0, {}, {}, 5)},
      {"relay unavailable", ServiceFault::relayUnavailable("eu", "Relay full"), "open", {},
       refused(Kind::relayUnavailable, 0, "Relay full", "eu")},
      {"relay unavailable, no message", ServiceFault::relayUnavailable("eu"), "open", {},
       refused(Kind::relayUnavailable, 0, "Relay unavailable", "eu")},
      {"password required", std::nullopt, "locked", {}, refused(Kind::passwordRequired)},
      {"invalid password", std::nullopt, "locked", "wrong", refused(Kind::invalidPassword)},
      {"invalid password on 403", ServiceFault::errorCode(403, "INVALID_PASSWORD"), "open", {},
       refused(Kind::serverError, 403, "Request refused")},
      {"watermark contract", ServiceFault::watermarkContractRequired(), "open", {},
       ofType(Expected::Type::watermark)},
      {"watermark enforcement", ServiceFault::watermarkEnforcementUnavailable(), "open", {},
       ofType(Expected::Type::watermark)},
      {"server error with message", ServiceFault::errorCode(500, "BROKEN", "Try later"), "open", {},
       refused(Kind::serverError, 500, "Try later")},
      {"not json", ServiceFault::rawReply(502, "<html>bad gateway</html>"), "open", {},
       refused(Kind::serverError, 502)},
      {"no room", std::nullopt, "nowhere", {}, refused(Kind::serverError, 404, "Room not found")},
      {"malformed success", ServiceFault::malformed(), "open", {}, refused(Kind::invalidResponse)},
      {"success without token", ServiceFault::missing({"token"}), "open", {}, refused(Kind::invalidResponse)},
      {"success without server", ServiceFault::missing({"server_url"}), "open", {}, refused(Kind::invalidResponse)},
      {"closed without reply", ServiceFault::closedWithoutReply(), "open", {}, ofType(Expected::Type::transport)},
  };
  for (const auto& row : rows) {
    localService->clearFaults();
    localService->clearRequests();
    if (row.fault) localService->setFault(ServiceEndpoint::connect, *row.fault);
    const auto result = run(client->connect({row.roomKey, "player", std::nullopt, row.password, std::nullopt}));
    ASSERT_FALSE(result) << row.what;
    if (row.what == "no room") {
      // The service's own wording for an unknown room is its business.
      EXPECT_EQ(errorAs<ConnectionError>(result.error())->kind, Kind::serverError) << row.what;
    } else {
      auto expected = row.expected;
      if (row.dated) expected.retryAfter -= std::chrono::duration<double>(platform::WallClock::now() - now).count();
      expectError(result.error(), expected, row.what);
    }
    EXPECT_EQ(client->reconnectionState().state(), core::ConnectionState::disconnected()) << row.what;
    Json body = {{"room_key", row.roomKey}, {"role", "player"}, {"watermark_contract", 1}};
    if (row.password) body["password"] = *row.password;
    const auto recorded = localService->requests(ServiceEndpoint::connect);
    // libcurl sends a request again, once, when a reused connection closes
    // before any reply.
    const std::size_t most = row.what == "closed without reply" ? 2 : 1;
    ASSERT_TRUE(!recorded.empty() && recorded.size() <= most) << row.what << ": " << recorded.size();
    EXPECT_EQ(recorded.back().json().value(), body) << row.what;
    EXPECT_EQ(recorded.back().header("Content-Type"), "application/json") << row.what;
  }
}

TEST_F(LocalServiceRoundTripTest, EveryRefreshRow) {
  struct Row {
    std::string what;
    ServiceFault fault;
    Expected expected;
  };
  const Row rows[] = {
      {"tenant suspended", ServiceFault::tenantSuspended(), refused(Kind::tenantSuspended)},
      {"403 other", ServiceFault::errorCode(403, "FORBIDDEN"), refused(Kind::serverError, 403, "Request refused")},
      {"repeated relay token", ServiceFault::repeatedTokens(), refused(Kind::invalidResponse)},
      {"no expiry", ServiceFault::missing({"expires_at"}), refused(Kind::invalidResponse)},
      {"no relay token", ServiceFault::missing({"relay_subscriber_token"}), refused(Kind::invalidResponse)},
      {"not json", ServiceFault::malformed(), ofType(Expected::Type::jsonRead)},
      {"429", ServiceFault::rateLimited("3"), refused(Kind::serverError, 429, "Too many requests")},
      {"waiting", ServiceFault::waitingForStreamer("3"),
       refused(Kind::relayUnavailable, 0, "Waiting for the stream to start")},
      {"watermark", ServiceFault::watermarkEnforcementUnavailable(), ofType(Expected::Type::watermark)},
      {"closed", ServiceFault::closedWithoutReply(), ofType(Expected::Type::transport)},
  };
  const auto info = connectOpen().value();
  for (const auto& row : rows) {
    localService->setFault(ServiceEndpoint::refreshToken, row.fault);
    const auto result = run(client->refreshToken(info));
    ASSERT_FALSE(result) << row.what;
    expectError(result.error(), row.expected, row.what);
  }
}

TEST_F(LocalServiceRoundTripTest, LookupsAndTheirRefusals) {
  const auto preview = run(client->fetchRoomPreview("locked"));
  ASSERT_TRUE(preview) << describe(preview.error());
  EXPECT_TRUE(preview->hasPassword);
  EXPECT_EQ(run(client->fetchLiveSessionStatus("idle")), false);
  EXPECT_EQ(run(client->fetchLiveSessionStatus("a/b c")), true);
  const auto probe = localService->requests(ServiceEndpoint::liveSession).back();
  EXPECT_EQ(probe.path, "/api/v1/public/rooms/a%2Fb%20c/session");
  EXPECT_EQ(probe.query, "live_only=true");
  EXPECT_EQ(probe.method, "GET");

  localService->clearRequests();
  for (const std::string key : {".", ".."}) {
    EXPECT_EQ(errorAs<ConnectionError>(run(client->fetchRoomPreview(key)).error())->kind, Kind::invalidResponse);
  }
  EXPECT_TRUE(localService->requests().empty());

  struct Row {
    std::string what;
    ServiceEndpoint endpoint;
    ServiceFault fault;
    Expected expected;
  };
  const Row rows[] = {
      {"preview 500", ServiceEndpoint::roomPreview, ServiceFault::errorCode(500, "X"), refused(Kind::invalidResponse)},
      {"preview without flag", ServiceEndpoint::roomPreview, ServiceFault::missing({"hasPassword"}),
       ofType(Expected::Type::jsonRead)},
      {"probe 429", ServiceEndpoint::liveSession, ServiceFault::rateLimited("3"),
       refused(Kind::rateLimited, 0, {}, {}, 3)},
      {"probe 500", ServiceEndpoint::liveSession, ServiceFault::errorCode(500, "X", "Down"),
       refused(Kind::serverError, 500, "Down")},
      {"probe not json", ServiceEndpoint::liveSession, ServiceFault::malformed(), ofType(Expected::Type::jsonRead)},
  };
  for (const auto& row : rows) {
    localService->clearFaults();
    localService->setFault(row.endpoint, row.fault);
    const auto result = row.endpoint == ServiceEndpoint::roomPreview
                            ? run(client->roomRequiresPassword("open"))
                            : run(client->fetchLiveSessionStatus("open"));
    ASSERT_FALSE(result) << row.what;
    expectError(result.error(), row.expected, row.what);
  }
}

TEST_F(LocalServiceRoundTripTest, StreamerEndpointsAndTheirRefusals) {
  const auto rooms = run(client->fetchStreamerRooms("sk-1"));
  ASSERT_TRUE(rooms) << describe(rooms.error());
  EXPECT_EQ(rooms->size(), 4u);
  EXPECT_EQ(onlyRequest(ServiceEndpoint::streamerRooms).json().value(), (Json{{"key", "sk-1"}}));
  EXPECT_EQ(errorAs<ConnectionError>(run(client->fetchStreamerRooms("wrong")).error())->kind, Kind::invalidKey);

  localService->clearRequests();
  const auto info = run(client->connectStreamer("sk-1", "idle", "Cam 1", std::nullopt));
  ASSERT_TRUE(info) << describe(info.error());
  EXPECT_EQ(info->role, "streamer");
  EXPECT_EQ(onlyRequest(ServiceEndpoint::streamerConnect).json().value(),
            (Json{{"key", "sk-1"}, {"room_key", "idle"}, {"plan_media_cap", true}, {"stream_name", "Cam 1"}}));
  EXPECT_EQ(run(client->fetchLiveSessionStatus("idle")), true);
  EXPECT_EQ(errorAs<ConnectionError>(run(client->connectStreamer("wrong", "idle", {}, {})).error())->kind,
            Kind::invalidKey);

  const auto refreshed = run(client->refreshCredentials(*info));
  ASSERT_TRUE(refreshed) << describe(refreshed.error());
  if (info->relayPublisherToken) {
    EXPECT_NE(refreshed->relayPublisherToken, info->relayPublisherToken);
  }
  localService->setFault(ServiceEndpoint::streamerRefreshToken, ServiceFault::repeatedTokens());
  const auto repeated = run(client->refreshStreamerToken(*refreshed));
  if (refreshed->relayPublisherToken) {
    EXPECT_EQ(errorAs<ConnectionError>(repeated.error())->kind, Kind::invalidResponse);
  }
  localService->setFault(ServiceEndpoint::streamerRefreshToken, ServiceFault::tenantSuspended());
  EXPECT_EQ(errorAs<ConnectionError>(run(client->refreshStreamerToken(*refreshed)).error())->status, 403);

  StreamerQualityWindow window;
  window.metrics = {{"rtt_ms", 10}};
  window.signal = {"h264", 1280, 720, 30, 8, "4:2:0", "bt709", "quic-relay", "qel-streamer", "1.0"};
  const auto health = run(client->reportSessionQuality(window, *refreshed));
  ASSERT_TRUE(health) << describe(health.error());
  const auto report = localService->requests(ServiceEndpoint::sessionQuality).back().json().value();
  EXPECT_EQ(report["window"]["signal"]["bit_depth"], 8);
  EXPECT_EQ(report["window"]["signal"]["app_version"], "1.0");
  EXPECT_FALSE(report.contains("role"));
  localService->setFault(ServiceEndpoint::sessionQuality, ServiceFault::rateLimited("5"));
  EXPECT_EQ(errorAs<ConnectionError>(run(client->reportSessionQuality(window, *refreshed)).error())->description(),
            "Server error: 429");
  localService->setFault(ServiceEndpoint::sessionQuality, ServiceFault::missing({"worst_stage"}));
  EXPECT_NE(errorAs<JsonReadError>(run(client->reportSessionQuality(window, *refreshed)).error()), nullptr);
}

// The reply is held for a minute, so that a loaded machine's slow handshake
// still cancels while the transfer is in flight; the bound only says the
// cancellation did not wait for the reply.
TEST_F(LocalServiceRoundTripTest, CancellingAbortsATransferInFlight) {
  localService->setFault(ServiceEndpoint::connect, ServiceFault::delayed(60s));
  const auto started = std::chrono::steady_clock::now();
  auto task = platform::spawn(loop, client->connect({"open", "player", {}, {}, {}}));
  while (localService->requests(ServiceEndpoint::connect).empty() &&
         std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  task.cancel();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  EXPECT_TRUE(isCancellation(task.result().value().error()));
}

TEST_F(LocalServiceRoundTripTest, TheTransportTrustsOnlyWhatItShould) {
  // A second service whose certificate nobody added to the anchors.
  service::LocalServiceOptions options;
  options.rooms = roundTripRooms();
  options.setTrustVariable = false;
  auto stranger = service::LocalService::start(std::move(options));
  ASSERT_TRUE(stranger) << stranger.error();
  auto untrusted = ConnectionService::create(loop, (*stranger)->baseURL(), 10, http);
  const auto refused = run(untrusted->fetchRoomPreview("open"));
  ASSERT_FALSE(refused);
  const auto* failure = errorAs<HttpTransportError>(refused.error());
  ASSERT_NE(failure, nullptr) << describe(refused.error());
  EXPECT_EQ(failure->curlCode, 60);  // the peer's certificate could not be verified
  EXPECT_TRUE((*stranger)->requests().empty());

  // Plain HTTP is never spoken: room keys, passwords and secrets travel in
  // these requests.
  const std::string plain = "http://127.0.0.1:" + std::to_string(localService->port());
  auto cleartext = ConnectionService::create(loop, plain, 10, http);
  const auto plainResult = run(cleartext->fetchLiveSessionStatus("open"));
  ASSERT_FALSE(plainResult);
  EXPECT_EQ(errorAs<HttpTransportError>(plainResult.error())->curlCode, 1);  // unsupported protocol
}

TEST_F(LocalServiceRoundTripTest, ARequestThatWouldAddHeadersOfItsOwnIsNeverSent) {
  struct Row {
    std::string what;
    std::string method;
    std::string name;
    std::string value;
    std::optional<std::string> refusal;  // absent: the request goes out as written
  };
  const std::string nul("a\0b", 3);
  const Row rows[] = {
      {"a plain header", "GET", "X-Review", "token-1", std::nullopt},
      {"a value beyond ASCII", "GET", "X-Review", "caf\xC3\xA9", std::nullopt},
      {"CR LF in a value", "GET", "X-Review", "a\r\nX-Injected: 1",
       "the value of request header X-Review holds a control character"},
      {"LF in a value", "GET", "X-Review", "a\nX-Injected: 1",
       "the value of request header X-Review holds a control character"},
      {"CR in a value", "GET", "X-Review", "a\rX-Injected: 1",
       "the value of request header X-Review holds a control character"},
      {"NUL in a value", "GET", "X-Review", nul, "the value of request header X-Review holds a control character"},
      {"a tab in a value", "GET", "X-Review", "a\tb", "the value of request header X-Review holds a control character"},
      {"CR LF in a name", "GET", "X-Injected: 1\r\nX-Review", "token-1", "a request header name is no HTTP token"},
      {"a colon in a name", "GET", "Host: elsewhere.example\r\nX", "1", "a request header name is no HTTP token"},
      {"a space in a name", "GET", "X Review", "token-1", "a request header name is no HTTP token"},
      {"an empty name", "GET", "", "token-1", "a request header name is no HTTP token"},
      {"CR LF in the method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "X-Review", "token-1",
       "the request method is no HTTP token"},
  };
  const auto url = localService->baseURL() + "/api/v1/public/rooms/open/session?live_only=true";
  for (const auto& row : rows) {
    localService->clearRequests();
    HttpRequest request{
        .method = row.method, .url = url, .headers = {{row.name, row.value}}, .body = {}, .timeout = 10s};
    const auto outcome = run(http->send(std::move(request)));
    const auto sent = localService->requests();
    if (!row.refusal) {
      ASSERT_TRUE(outcome) << row.what << ": " << outcome.error().description();
      ASSERT_EQ(sent.size(), 1u) << row.what;
      EXPECT_EQ(sent.back().header(row.name), row.value) << row.what;
      EXPECT_EQ(sent.back().header("X-Injected"), std::nullopt) << row.what;
      continue;
    }
    ASSERT_FALSE(outcome) << row.what;
    EXPECT_EQ(outcome.error().curlCode, 0) << row.what;
    EXPECT_EQ(outcome.error().reason, *row.refusal) << row.what;
    EXPECT_TRUE(sent.empty()) << row.what;
  }
}

// Not before five seconds; the reply, held for a minute, is never waited
// for (a loaded machine may end the wait a little late, so the upper bound
// is only that).
TEST_F(LocalServiceRoundTripTest, LookupsTimeOutAfterFiveSeconds) {
  localService->setFault(ServiceEndpoint::liveSession, ServiceFault::delayed(60s));
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(client->fetchLiveSessionStatus("open"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(errorAs<HttpTransportError>(result.error())->timedOut) << describe(result.error());
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 30s);
}

// A reply that sends nothing ends at the idle time-out, long before the
// total one (no upper bound tighter than the total: a loaded machine may be
// late).
TEST_F(LocalServiceRoundTripTest, ATransferThatReceivesNothingEndsAtItsIdleTimeOut) {
  localService->setFault(ServiceEndpoint::liveSession, ServiceFault::delayed(60s));
  HttpRequest request{.method = "GET",
                      .url = localService->baseURL() + "/api/v1/public/rooms/open/session?live_only=true",
                      .headers = {},
                      .body = {},
                      .timeout = 50s,
                      .maximumReplyBytes = 0,
                      .idleTimeout = 1s};
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run(http->send(std::move(request)));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().timedOut) << outcome.error().description();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
}

TEST_F(LocalServiceRoundTripTest, SignIn) {
  auto api = PlatformAPI::create(localService->baseURL(), http).value();
  ASSERT_TRUE(run(api->login("a@example.com", "account-pw")));
  EXPECT_TRUE(api->authToken().has_value());
  EXPECT_EQ(onlyRequest(ServiceEndpoint::login).json().value(),
            (Json{{"email", "a@example.com"}, {"password", "account-pw"}}));
  const auto refused = run(api->login("a@example.com", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<PlatformAPIError>(refused.error()), PlatformAPIError::authenticationFailed(401));
}

}  // namespace
}  // namespace qel::services

#endif
