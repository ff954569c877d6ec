#include "services/connection_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_http_transport.hpp"
#include "platform/data/http_date.hpp"
#include "service_test_support.hpp"

namespace qel::services {
namespace {

using core::ConnectionState;
using platform::Json;
using test::FakeHttpTransport;
using test::runToEnd;
using Kind = ConnectionError::Kind;

const std::string kBase = "https://svc.example";

Json connectReply() {
  return Json{{"token", "lk-token"},     {"server_url", "wss://lk.example"}, {"room_type", "editorial"},
              {"session_secret", "s-1"}, {"participant_id", "p-1"},          {"relay_subscriber_token", "sub-1"},
              {"relay_url", "https://relay.example"}};
}

class ConnectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http = std::make_shared<FakeHttpTransport>();
    service = ConnectionService::create(loop, kBase, 10, http);
    subscription = service->reconnectionState().statePublisher().subscribe(
        [this](const ConnectionState& state) { states.push_back(state); });
    states.clear();
  }

  ServiceResult<RoomInfo> connect(ConnectionService::ConnectRequest request = {"room-a", "player", "code-1",
                                                                                std::nullopt, std::nullopt}) {
    return runToEnd(loop, service->connect(std::move(request)));
  }

  RoomInfo viewerInfo() {
    http->enqueue(FakeHttpTransport::reply(200, connectReply().dump()));
    return connect().value();
  }

  platform::ManualExecutor loop;
  std::shared_ptr<FakeHttpTransport> http;
  std::shared_ptr<ConnectionService> service;
  platform::Subscription subscription;
  std::vector<ConnectionState> states;
};

TEST_F(ConnectionServiceTest, LookupsPutTheRoomKeyInOneSegment) {
  http->enqueue(FakeHttpTransport::reply(200, R"({"has_password":true,"displayName":"Stage"})"));
  const auto preview = runToEnd(loop, service->fetchRoomPreview("a/b c?"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, (ConnectionService::RoomPreview{true, "Stage"}));
  const HttpRequest& request = http->lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, kBase + "/api/v1/public/rooms/a%2Fb%20c%3F");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_EQ(request.timeout, std::chrono::seconds(5));

  http->enqueue(FakeHttpTransport::reply(200, R"({"hasSession":false})"));
  EXPECT_EQ(runToEnd(loop, service->fetchLiveSessionStatus("room-a")), false);
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/rooms/room-a/session?live_only=true");
}

TEST_F(ConnectionServiceTest, DotSegmentRoomKeysAreRefusedBeforeAnythingIsSent) {
  for (const std::string key : {".", ".."}) {
    EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchRoomPreview(key))).kind, Kind::invalidResponse);
    EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchLiveSessionStatus(key))).kind,
              Kind::invalidResponse);
  }
  EXPECT_TRUE(http->requests().empty());
  // Dots inside a key are no dot segment.
  http->enqueue(FakeHttpTransport::reply(200, R"({"hasPassword":false})"));
  EXPECT_TRUE(runToEnd(loop, service->fetchRoomPreview("...")));
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/rooms/...");
}

TEST_F(ConnectionServiceTest, LookupRepliesMapToTheirErrors) {
  http->enqueue(FakeHttpTransport::notHttp());
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchRoomPreview("k"))).kind, Kind::invalidResponse);
  http->enqueue(FakeHttpTransport::reply(404, R"({"message":"No room"})"));
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchRoomPreview("k"))).kind, Kind::invalidResponse);
  http->enqueue(FakeHttpTransport::reply(200, R"({"displayName":"x"})"));
  auto missingFlag = runToEnd(loop, service->fetchRoomPreview("k"));
  ASSERT_FALSE(missingFlag);
  EXPECT_EQ(errorAs<JsonReadError>(missingFlag.error())->error.kind, platform::JsonError::Kind::keyNotFound);
  http->enqueue(FakeHttpTransport::failure());
  auto failed = runToEnd(loop, service->roomRequiresPassword("k"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(errorAs<HttpTransportError>(failed.error())->systemErrno, 111);

  http->enqueue(FakeHttpTransport::notHttp());
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchLiveSessionStatus("k"))).kind, Kind::invalidResponse);
  http->enqueue(FakeHttpTransport::reply(429, "", {{"retry-after", "9"}}));
  const auto limited = test::connectionErrorOf(runToEnd(loop, service->fetchLiveSessionStatus("k")));
  EXPECT_EQ(limited.kind, Kind::rateLimited);
  EXPECT_EQ(limited.retryAfter, 9);
  http->enqueue(FakeHttpTransport::reply(500, R"({"error":"Down"})"));
  const auto down = test::connectionErrorOf(runToEnd(loop, service->fetchLiveSessionStatus("k")));
  EXPECT_EQ(down.kind, Kind::serverError);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.message, "Down");
}

TEST_F(ConnectionServiceTest, ConnectSendsExactlyTheDesignedRequest) {
  http->enqueue(FakeHttpTransport::reply(200, connectReply().dump()));
  ASSERT_TRUE(connect({"room-a", "player", "", "", "install-1"}));
  const HttpRequest& request = http->lastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kBase + "/api/v1/public/p2p/connect");
  EXPECT_EQ(request.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.timeout, std::chrono::seconds(60));
  EXPECT_EQ(test::bodyOf(request), (Json{{"room_key", "room-a"},
                                         {"role", "player"},
                                         {"watermark_contract", 1},
                                         {"stream_code", ""},
                                         {"client_instance_id", "install-1"}}));

  http->enqueue(FakeHttpTransport::reply(200, connectReply().dump()));
  ASSERT_TRUE(connect({"room-a", "viewer", std::nullopt, "pw", std::nullopt}));
  EXPECT_EQ(test::bodyOf(http->lastRequest()),
            (Json{{"room_key", "room-a"}, {"role", "viewer"}, {"watermark_contract", 1}, {"password", "pw"}}));
}

TEST_F(ConnectionServiceTest, ABaseEndingInASlashGivesADoubleSlashOnPosts) {
  auto slashed = ConnectionService::create(loop, kBase + "/", 10, http);
  http->enqueue(FakeHttpTransport::reply(200, connectReply().dump()));
  ASSERT_TRUE(runToEnd(loop, slashed->connect({"k", "player", {}, {}, {}})));
  EXPECT_EQ(http->lastRequest().url, kBase + "//api/v1/public/p2p/connect");
  http->enqueue(FakeHttpTransport::reply(200, R"({"hasPassword":false})"));
  ASSERT_TRUE(runToEnd(loop, slashed->fetchRoomPreview("k")));
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/rooms/k");
}

TEST_F(ConnectionServiceTest, ASuccessfulConnectPublishesTheDescription) {
  std::vector<bool> connectedValues;
  auto connectedSubscription = service->isConnected().subscribe([&](const bool& v) { connectedValues.push_back(v); });
  const auto info = viewerInfo();
  EXPECT_EQ(info.token, "lk-token");
  EXPECT_EQ(service->roomInfo().value(), info);
  EXPECT_TRUE(service->isConnected().value());
  EXPECT_EQ(connectedValues, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::connecting(), ConnectionState::connected()}));
}

TEST_F(ConnectionServiceTest, EveryConnectRefusalMapsToItsCase) {
  struct Row {
    const char* what;
    HttpOutcome reply;
    Kind kind;
    std::int64_t status = 0;
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> region = std::nullopt;
    double retryAfter = 0;
  };
  const std::string relayBody = R"({"code":"RELAY_UNAVAILABLE","region":"eu","message":"Relay busy"})";
  const Row rows[] = {
      {"429 no header", FakeHttpTransport::reply(429), Kind::rateLimited, 0, {}, {}, 60},
      {"429 header", FakeHttpTransport::reply(429, "", {{"Retry-After", "+7"}}), Kind::rateLimited, 0, {}, {}, 7},
      {"401 password required", FakeHttpTransport::reply(401, R"({"code":"PASSWORD_REQUIRED"})"),
       Kind::passwordRequired},
      {"401 invalid password", FakeHttpTransport::reply(401, R"({"code":"INVALID_PASSWORD"})"), Kind::invalidPassword},
      {"403 invalid password", FakeHttpTransport::reply(403, R"({"code":"INVALID_PASSWORD"})"), Kind::serverError, 403},
      {"401 other code", FakeHttpTransport::reply(401, R"({"code":"invalid_password","message":"No"})"),
       Kind::serverError, 401, "No"},
      {"waiting", FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})"),
       Kind::waitingForStreamer, 0, {}, {}, 2},
      {"waiting with hint",
       FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})",
                                {{"Retry-After", "5"}}),
       Kind::waitingForStreamer, 0, {}, {}, 5},
      {"relay unavailable", FakeHttpTransport::reply(503, relayBody), Kind::relayUnavailable, 0, "Relay busy", "eu"},
      {"relay empty message",
       FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","message":"","error":"E"})"),
       Kind::relayUnavailable, 0, ""},
      {"relay error only", FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","error":"E"})"),
       Kind::relayUnavailable, 0, "E"},
      {"relay code lower case", FakeHttpTransport::reply(503, R"({"code":"relay_unavailable"})"), Kind::serverError,
       503},
      {"500 blank message", FakeHttpTransport::reply(500, R"({"message":"  ","error":"Broken"})"), Kind::serverError,
       500, "Broken"},
      {"500 not json", FakeHttpTransport::reply(500, "<html/>"), Kind::serverError, 500},
      {"not http", FakeHttpTransport::notHttp(), Kind::serverError, -1},
      {"200 not json", FakeHttpTransport::reply(200, "ok"), Kind::invalidResponse},
      {"200 no token", FakeHttpTransport::reply(200, R"({"server_url":"wss://x"})"), Kind::invalidResponse},
  };
  for (const auto& row : rows) {
    http->enqueue(row.reply);
    states.clear();
    const auto result = connect();
    const ConnectionError& error = test::connectionErrorOf(result);
    EXPECT_EQ(error.kind, row.kind) << row.what;
    EXPECT_EQ(error.status, row.status) << row.what;
    EXPECT_EQ(error.message, row.message) << row.what;
    EXPECT_EQ(error.region, row.region) << row.what;
    EXPECT_EQ(error.retryAfter, row.retryAfter) << row.what;
    EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::connecting(), ConnectionState::disconnected()}))
        << row.what;
    EXPECT_FALSE(service->isConnected().value());
    EXPECT_FALSE(service->roomInfo().value());
  }
}

TEST_F(ConnectionServiceTest, WatermarkRefusalsAndPoliciesAreNotConnectionErrors) {
  for (const int status : {400, 401, 503}) {
    http->enqueue(FakeHttpTransport::reply(status, R"({"code":"WATERMARK_CONTRACT_REQUIRED"})"));
    const auto result = connect();
    ASSERT_FALSE(result);
    EXPECT_EQ(*errorAs<core::ViewerWatermarkPolicyError>(result.error()),
              core::ViewerWatermarkPolicyError::enforcementUnavailable());
  }
  Json reply = connectReply();
  Json policy = core::ViewerWatermarkPolicy::disabled().toJson();
  policy["version"] = 2;
  reply["viewer_watermark_policy"] = policy;
  http->enqueue(FakeHttpTransport::reply(200, reply.dump()));
  const auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(errorAs<core::ViewerWatermarkPolicyError>(result.error())->kind,
            core::ViewerWatermarkPolicyError::Kind::unsupportedVersion);
}

TEST_F(ConnectionServiceTest, ANewerConnectOrADisconnectTakesOverAWaitingConnect) {
  auto first = platform::spawn(loop, service->connect({"room-a", "player", {}, {}, {}}));
  loop.runUntilIdle();
  auto second = platform::spawn(loop, service->connect({"room-b", "player", {}, {}, {}}));
  loop.runUntilIdle();
  ASSERT_EQ(http->waitingCount(), 2u);
  ASSERT_TRUE(http->answer(FakeHttpTransport::reply(200, connectReply().dump())));  // the first's reply
  first.join();
  EXPECT_TRUE(isCancellation(first.result()->error()));
  EXPECT_FALSE(service->roomInfo().value());
  ASSERT_TRUE(http->answer(FakeHttpTransport::reply(200, connectReply().dump())));
  second.join();
  EXPECT_EQ(second.result()->value().roomKey, "room-b");
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::connecting(), ConnectionState::connecting(),
                                                  ConnectionState::connected()}));

  auto third = platform::spawn(loop, service->connect({"room-c", "player", {}, {}, {}}));
  loop.runUntilIdle();
  service->disconnect();
  ASSERT_TRUE(http->answer(FakeHttpTransport::reply(200, connectReply().dump())));
  third.join();
  EXPECT_TRUE(isCancellation(third.result()->error()));
  EXPECT_FALSE(service->roomInfo().value());
  EXPECT_FALSE(service->isConnected().value());
  EXPECT_EQ(states.back(), ConnectionState::disconnected());
}

TEST_F(ConnectionServiceTest, CancellingTheCallerAbortsTheRequestAndDisconnects) {
  auto task = platform::spawn(loop, service->connect({"room-a", "player", {}, {}, {}}));
  loop.runUntilIdle();
  ASSERT_EQ(http->waitingCount(), 1u);
  task.cancel();
  task.join();
  EXPECT_EQ(http->cancelledCount(), 1u);
  ASSERT_TRUE(task.result());
  EXPECT_TRUE(isCancellation(task.result()->error()));
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::connecting(), ConnectionState::disconnected()}));
}

TEST_F(ConnectionServiceTest, ViewerRefreshSendsTheSessionAndRotatesTheRelayCredential) {
  const RoomInfo current = viewerInfo();
  const auto generation = service->connectionGeneration();
  const Json fresh = {{"token", "lk-2"}, {"expires_at", "2026-05-01T13:00:00Z"}, {"relay_subscriber_token", "sub-2"}};
  http->enqueue(FakeHttpTransport::reply(200, fresh.dump()));
  const auto updated = runToEnd(loop, service->refreshToken(current));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->relaySubscriberToken, "sub-2");
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/p2p/refresh-token");
  EXPECT_EQ(test::bodyOf(http->lastRequest()), (Json{{"room_key", "room-a"},
                                                     {"role", "player"},
                                                     {"room_name", "room-a"},
                                                     {"session_secret", "s-1"},
                                                     {"participant_id", "p-1"},
                                                     {"watermark_contract", 1}}));
  EXPECT_EQ(service->connectionGeneration(), generation);
  EXPECT_EQ(service->roomInfo().value()->token, "lk-token");  // the caller keeps the result

  struct Row {
    const char* what;
    HttpOutcome reply;
    Kind kind;
    std::int64_t status = 0;
  };
  Json repeated = fresh;
  repeated["relay_subscriber_token"] = "sub-1";
  Json without = fresh;
  without.erase("relay_subscriber_token");
  const Row rows[] = {
      {"repeats the credential", FakeHttpTransport::reply(200, repeated.dump()), Kind::invalidResponse},
      {"omits the credential", FakeHttpTransport::reply(200, without.dump()), Kind::invalidResponse},
      {"top level array", FakeHttpTransport::reply(200, "[]"), Kind::invalidResponse},
      {"suspended", FakeHttpTransport::reply(403, R"({"code":"TENANT_SUSPENDED"})"), Kind::tenantSuspended},
      {"403 other", FakeHttpTransport::reply(403, R"({"code":"FORBIDDEN"})"), Kind::serverError, 403},
      {"429", FakeHttpTransport::reply(429, "", {{"Retry-After", "5"}}), Kind::serverError, 429},
      {"401", FakeHttpTransport::reply(401, R"({"code":"PASSWORD_REQUIRED"})"), Kind::serverError, 401},
      {"waiting", FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})"),
       Kind::relayUnavailable},
      {"not http", FakeHttpTransport::notHttp(), Kind::serverError, -1},
  };
  for (const auto& row : rows) {
    http->enqueue(row.reply);
    const auto& error = test::connectionErrorOf(runToEnd(loop, service->refreshToken(current)));
    EXPECT_EQ(error.kind, row.kind) << row.what;
    EXPECT_EQ(error.status, row.status) << row.what;
  }

  http->enqueue(FakeHttpTransport::reply(200, "not json"));
  const auto notJson = runToEnd(loop, service->refreshToken(current));
  ASSERT_FALSE(notJson);
  EXPECT_EQ(errorAs<JsonReadError>(notJson.error())->error.kind, platform::JsonError::Kind::invalidJson);

  RoomInfo noCredential = current;
  noCredential.relaySubscriberToken.reset();
  http->enqueue(FakeHttpTransport::reply(200, without.dump()));
  EXPECT_TRUE(runToEnd(loop, service->refreshToken(noCredential)));
}

TEST_F(ConnectionServiceTest, RefreshRefusesDescriptionsItCannotRefreshWithoutSending) {
  const RoomInfo current = viewerInfo();
  const auto sent = http->requests().size();
  RoomInfo streamer = current;
  streamer.role = "streamer";
  RoomInfo noSecret = current;
  noSecret.sessionSecret = "";
  RoomInfo noParticipant = current;
  noParticipant.participantID.reset();
  for (const RoomInfo& info : {streamer, noSecret, noParticipant}) {
    EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->refreshToken(info))).kind, Kind::invalidResponse);
  }
  RoomInfo host = current;
  host.role = "host";
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->refreshCredentials(host))).kind, Kind::invalidResponse);
  EXPECT_EQ(http->requests().size(), sent);
}

TEST_F(ConnectionServiceTest, ScheduledReconnectRetriesWithBackoffUntilConnected) {
  http->responder = [this](const HttpRequest&) -> std::optional<HttpOutcome> {
    return http->requests().size() < 3 ? FakeHttpTransport::reply(500) : FakeHttpTransport::reply(200, connectReply().dump());
  };
  service->scheduleReconnect("room-a", "viewer");
  loop.runUntilIdle();
  EXPECT_EQ(http->requests().size(), 1u);
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(http->requests().size(), 2u);
  loop.advance(std::chrono::seconds(2));
  EXPECT_EQ(http->requests().size(), 3u);
  EXPECT_EQ(service->reconnectionState().state(), ConnectionState::connected());
  EXPECT_TRUE(service->isConnected().value());
  EXPECT_EQ(test::bodyOf(http->lastRequest()),
            (Json{{"room_key", "room-a"}, {"role", "viewer"}, {"watermark_contract", 1}}));
}

TEST_F(ConnectionServiceTest, RoomNamesAndMetadata) {
  EXPECT_EQ(ConnectionService::displayRoomName(" Stage A \n"), "Stage A");
  EXPECT_EQ(ConnectionService::displayRoomName("qel-room-42"), std::nullopt);
  EXPECT_EQ(ConnectionService::displayRoomName(" \t"), std::nullopt);
  EXPECT_EQ(ConnectionService::displayRoomName(std::nullopt), std::nullopt);
  EXPECT_EQ(ConnectionService::roomID(R"( {"room":{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"}} )"),
            "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(ConnectionService::roomID("[]"), std::nullopt);
  EXPECT_EQ(ConnectionService::roomID("  "), std::nullopt);
}

// ---- Sending side ----

RoomInfo streamerInfo() {
  RoomInfo info;
  info.roomKey = "room-s";
  info.roomName = "Stage";
  info.role = "streamer";
  info.token = "t";
  info.serverURL = "wss://x";
  info.sessionSecret = "sec";
  info.participantID = "pid";
  info.relayPublisherToken = "pub-1";
  return info;
}

TEST_F(ConnectionServiceTest, StreamerRoomListAndItsRefusals) {
  http->enqueue(FakeHttpTransport::reply(
      200, R"({"rooms":[{"id":"1","name":"A","room_key":"a","room_type":"colour","is_live":true,"viewers":3}]})"));
  const auto rooms = runToEnd(loop, service->fetchStreamerRooms("key-1"));
  ASSERT_TRUE(rooms);
  EXPECT_EQ(*rooms, (std::vector<StreamerRoomInfo>{{"1", "A", "a", "colour", true, 3}}));
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/streamer/rooms");
  EXPECT_EQ(test::bodyOf(http->lastRequest()), (Json{{"key", "key-1"}}));
  EXPECT_EQ(rooms->front().toJsonText(),
            R"({"id":"1","name":"A","viewers":3,"room_key":"a","room_type":"colour","is_live":true})");

  http->enqueue(FakeHttpTransport::reply(200, R"({"rooms":[{"id":"1","name":"A","room_key":"a","room_type":"c","is_live":true}]})"));
  const auto missing = runToEnd(loop, service->fetchStreamerRooms("k"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorAs<JsonReadError>(missing.error())->error.path, "rooms[0].viewers");
  http->enqueue(FakeHttpTransport::reply(401));
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchStreamerRooms("k"))).kind, Kind::invalidKey);
  http->enqueue(FakeHttpTransport::reply(429));
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchStreamerRooms("k"))).status, 429);
  http->enqueue(FakeHttpTransport::notHttp());
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->fetchStreamerRooms("k"))).kind, Kind::invalidResponse);
}

TEST_F(ConnectionServiceTest, StreamerConnectBodyDefaultsAndRefusals) {
  Json reply = connectReply();
  reply["room_key"] = "other";
  http->enqueue(FakeHttpTransport::reply(200, reply.dump()));
  const auto info = runToEnd(loop, service->connectStreamer("key-1", "room-s", "", ""));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->role, "streamer");
  EXPECT_EQ(info->roomKey, "other");
  EXPECT_EQ(info->roomName, "room-s");
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/streamer/connect");
  EXPECT_EQ(test::bodyOf(http->lastRequest()), (Json{{"key", "key-1"}, {"room_key", "room-s"}, {"plan_media_cap", true}}));

  http->enqueue(FakeHttpTransport::reply(200, connectReply().dump()));
  ASSERT_TRUE(runToEnd(loop, service->connectStreamer("key-1", "room-s", "Cam 1", "qel-streamer/1.0")));
  EXPECT_EQ(test::bodyOf(http->lastRequest())["stream_name"], "Cam 1");
  EXPECT_EQ(test::bodyOf(http->lastRequest())["client"], "qel-streamer/1.0");

  struct Row {
    HttpOutcome reply;
    Kind kind;
    std::int64_t status = 0;
  };
  const Row rows[] = {
      {FakeHttpTransport::reply(401, R"({"code":"INVALID_PASSWORD"})"), Kind::invalidKey},
      {FakeHttpTransport::reply(429, "", {{"Retry-After", "3"}}), Kind::serverError, 429},
      {FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})"),
       Kind::relayUnavailable},
      {FakeHttpTransport::notHttp(), Kind::serverError, -1},
  };
  for (const auto& row : rows) {
    http->enqueue(row.reply);
    const auto& error = test::connectionErrorOf(runToEnd(loop, service->connectStreamer("k", "r", {}, {})));
    EXPECT_EQ(error.kind, row.kind);
    EXPECT_EQ(error.status, row.status);
  }
}

TEST_F(ConnectionServiceTest, StreamerRefreshRenewsThePublisherCredential) {
  const Json fresh = {{"token", "t2"}, {"expires_at", "2026-05-01T13:00:00Z"}, {"relay_publisher_token", "pub-2"}};
  http->enqueue(FakeHttpTransport::reply(200, fresh.dump()));
  const auto updated = runToEnd(loop, service->refreshCredentials(streamerInfo()));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->relayPublisherToken, "pub-2");
  EXPECT_EQ(http->lastRequest().url, kBase + "/api/v1/public/streamer/refresh-token");
  EXPECT_EQ(test::bodyOf(http->lastRequest()),
            (Json{{"room_key", "room-s"}, {"room_name", "Stage"}, {"session_secret", "sec"}, {"participant_id", "pid"}}));
  EXPECT_EQ(states, std::vector<ConnectionState>{});

  Json repeated = fresh;
  repeated["relay_publisher_token"] = "pub-1";
  Json without = fresh;
  without.erase("relay_publisher_token");
  for (const Json& reply : {repeated, without}) {
    http->enqueue(FakeHttpTransport::reply(200, reply.dump()));
    EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->refreshStreamerToken(streamerInfo()))).kind,
              Kind::invalidResponse);
  }
  RoomInfo noPublisher = streamerInfo();
  noPublisher.relayPublisherToken.reset();
  http->enqueue(FakeHttpTransport::reply(200, without.dump()));
  const auto accepted = runToEnd(loop, service->refreshStreamerToken(noPublisher));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->relayPublisherToken);
  http->enqueue(FakeHttpTransport::reply(403, R"({"code":"TENANT_SUSPENDED"})"));
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->refreshStreamerToken(streamerInfo()))).status, 403);
}

TEST_F(ConnectionServiceTest, SessionQualityReport) {
  StreamerQualityWindow window;
  window.metrics = {{"rtt_ms", 12.5}};
  window.signal = {"hevc", 1920, 1080, 25, 10, "4:2:2", "pq", "quic-relay", "qel-streamer", std::nullopt};
  http->enqueue(FakeHttpTransport::reply(
      200, R"({"streamer_stage":"ok","viewers_reporting":2,"viewers_struggling":0,"worst_stage":"ok"})"));
  const auto health = runToEnd(loop, service->reportSessionQuality(window, streamerInfo()));
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, (StreamerViewerHealth{"ok", 2, 0, "ok"}));
  const HttpRequest& request = http->lastRequest();
  EXPECT_EQ(request.url, kBase + "/api/v1/public/streamer/session-quality");
  EXPECT_EQ(request.timeout, std::chrono::seconds(5));
  EXPECT_EQ(test::bodyOf(request)["window"],
            (Json{{"metrics", {{"rtt_ms", 12.5}}},
                  {"signal",
                   {{"codec", "hevc"}, {"width", 1920}, {"height", 1080}, {"fps", 25.0}, {"chroma", "4:2:2"},
                    {"transfer", "pq"}, {"transport", "quic-relay"}, {"client", "qel-streamer"}, {"bit_depth", 10}}}}));
  // The service reads the signal's keys in their own order, not sorted.
  EXPECT_TRUE(request.body.ends_with(
      R"("signal":{"codec":"hevc","width":1920,"height":1080,"fps":25.0,"chroma":"4:2:2","transfer":"pq",)"
      R"("transport":"quic-relay","client":"qel-streamer","bit_depth":10}}})"))
      << request.body;

  for (const int status : {204, 429, 503}) {
    http->enqueue(FakeHttpTransport::reply(status, R"({"message":"ignored"})"));
    const auto& error = test::connectionErrorOf(runToEnd(loop, service->reportSessionQuality(window, streamerInfo())));
    EXPECT_EQ(error.description(), "Server error: " + std::to_string(status));
  }
  http->enqueue(FakeHttpTransport::reply(200, R"({"streamer_stage":"ok","viewers_reporting":2,"viewers_struggling":0})"));
  const auto missing = runToEnd(loop, service->reportSessionQuality(window, streamerInfo()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorAs<JsonReadError>(missing.error())->error.kind, platform::JsonError::Kind::keyNotFound);

  const auto sent = http->requests().size();
  window.metrics["loss"] = std::nan("");
  EXPECT_TRUE(errorAs<JsonWriteError>(runToEnd(loop, service->reportSessionQuality(window, streamerInfo())).error()));
  RoomInfo viewer = streamerInfo();
  viewer.role = "Streamer";
  EXPECT_EQ(test::connectionErrorOf(runToEnd(loop, service->reportSessionQuality(window, viewer))).kind,
            Kind::invalidResponse);
  EXPECT_EQ(http->requests().size(), sent);
}

}  // namespace
}  // namespace qel::services
