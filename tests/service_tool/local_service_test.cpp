// The local service over loopback and real TLS: its endpoints' replies as
// the player's client reads them, the refusals its rooms produce, the relay
// token pools and their file, and the record of requests.
#include "service/local_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/data/iso8601.hpp"
#include "platform/data/text_file.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "relay/relay_tokens.hpp"
#include "service_tool/service_tool_test_support.hpp"

namespace qel::service_tool_test {
namespace {

using platform::Json;
using service::RelayTokenRole;
using service::ServiceEndpoint;

std::set<std::string> memberNames(const Json& object) {
  std::set<std::string> names;
  for (const auto& [name, value] : object.items()) names.insert(name);
  return names;
}

Json refreshBody(const Json& description, const std::string& roomKey) {
  return {{"room_key", roomKey},
          {"role", description["role"]},
          {"room_name", description["room_name"]},
          {"session_secret", description["session_secret"]},
          {"participant_id", description["participant_id"]},
          {"watermark_contract", 1}};
}

Json streamerBody(const Json& description) {
  return {{"room_key", description["room_key"]},
          {"room_name", description["room_name"]},
          {"session_secret", description["session_secret"]},
          {"participant_id", description["participant_id"]}};
}

bool contains(const std::vector<std::string>& pool, const std::string& token) {
  return std::find(pool.begin(), pool.end(), token) != pool.end();
}

TEST(LocalServiceViewer, PreviewProbeConnectAndRefreshCarryTheMembersTheClientReads) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  auto preview = probe.get("/api/v1/public/rooms/locked");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_EQ(preview->json(), (Json{{"hasPassword", true}, {"displayName", "locked room"}}));

  auto live = probe.get("/api/v1/public/rooms/locked/session?live_only=true");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->json(), (Json{{"hasSession", true}}));

  Json body = connectBody("locked");
  body["password"] = "pw";
  body["stream_code"] = "1234";
  auto connected = probe.post("/api/v1/public/p2p/connect", body);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200) << connected->body;
  EXPECT_EQ(connected->header("Content-Type"), "application/json");
  const Json description = connected->json();
  EXPECT_EQ(memberNames(description),
            (std::set<std::string>{"token", "server_url", "room_type", "room_name", "role", "room_id", "expires_at",
                                   "session_secret", "participant_id", "relay_subscriber_token", "stream_code",
                                   "relay_url"}));
  EXPECT_EQ(description["room_type"], "colour");
  EXPECT_EQ(description["role"], "player");
  EXPECT_EQ(description["stream_code"], "1234");
  EXPECT_EQ(description["room_id"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(description["relay_url"], "https://127.0.0.1:4443");
  EXPECT_TRUE(platform::parseIso8601(description["expires_at"].get<std::string>()));
  const auto pool = service->relayTokens(RelayTokenRole::subscriber, "locked");
  EXPECT_TRUE(contains(pool, description["relay_subscriber_token"]));

  // Each refresh hands out a new relay token from the room's pool and a new
  // room token; the session's identity stays.
  std::string previousRelay = description["relay_subscriber_token"];
  std::string previousRoomToken = description["token"];
  for (int i = 0; i < 3; ++i) {
    auto refreshed = probe.post("/api/v1/public/p2p/refresh-token", refreshBody(description, "locked"));
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    const Json update = refreshed->json();
    EXPECT_EQ(memberNames(update), (std::set<std::string>{"token", "expires_at", "room_id", "relay_subscriber_token"}));
    EXPECT_NE(update["relay_subscriber_token"], previousRelay);
    EXPECT_NE(update["token"], previousRoomToken);
    EXPECT_TRUE(contains(pool, update["relay_subscriber_token"]));
    previousRelay = update["relay_subscriber_token"];
    previousRoomToken = update["token"];
  }
}

TEST(LocalServiceViewer, RoomPoliciesAndTheWatermarkContractAreHandedOutAsConfigured) {
  service::ServiceRooms rooms;
  service::ServiceRoom room = makeRoom("marked", true);
  room.mediaPolicyJson = R"({"version":1,"roomType":"editorial"})";
  room.viewerWatermarkPolicyJson = R"({"version":1,"enabled":true,"mode":"visible-trace"})";
  rooms.rooms.push_back(room);
  auto service = startService(std::move(rooms));
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  Json withoutContract = connectBody("marked");
  withoutContract.erase("watermark_contract");
  auto refused = probe.post("/api/v1/public/p2p/connect", withoutContract);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->json()["code"], "WATERMARK_CONTRACT_REQUIRED");

  auto connected = probe.post("/api/v1/public/p2p/connect", connectBody("marked"));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200);
  EXPECT_EQ(connected->json()["media_policy"], (Json{{"version", 1}, {"roomType", "editorial"}}));
  EXPECT_EQ(connected->json()["viewer_watermark_policy"],
            (Json{{"version", 1}, {"enabled", true}, {"mode", "visible-trace"}}));
  auto refreshed = probe.post("/api/v1/public/p2p/refresh-token", refreshBody(connected->json(), "marked"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->json()["viewer_watermark_policy"], connected->json()["viewer_watermark_policy"]);
}

struct RefusalCase {
  const char* name;
  const char* method;
  const char* target;
  Json body;
  int status;
  const char* code;
};

TEST(LocalServiceViewer, RoomsRefuseWhatTheirSettingsForbidWithTheCodesTheClientMatches) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  const auto with = [](Json body, const char* member, const char* value) {
    body[member] = value;
    return body;
  };
  const RefusalCase cases[] = {
      {"unknown room preview", "GET", "/api/v1/public/rooms/nowhere", {}, 404, "ROOM_NOT_FOUND"},
      {"unknown room probe", "GET", "/api/v1/public/rooms/nowhere/session?live_only=true", {}, 404, "ROOM_NOT_FOUND"},
      {"no password", "POST", "/api/v1/public/p2p/connect", connectBody("locked"), 401, "PASSWORD_REQUIRED"},
      {"empty password", "POST", "/api/v1/public/p2p/connect", with(connectBody("locked"), "password", ""), 401,
       "PASSWORD_REQUIRED"},
      {"wrong password", "POST", "/api/v1/public/p2p/connect", with(connectBody("locked"), "password", "nope"), 401,
       "INVALID_PASSWORD"},
      {"wrong stream code", "POST", "/api/v1/public/p2p/connect",
       with(with(connectBody("locked"), "password", "pw"), "stream_code", "9"), 403, "INVALID_STREAM_CODE"},
      {"unknown room connect", "POST", "/api/v1/public/p2p/connect", connectBody("nowhere"), 404, "ROOM_NOT_FOUND"},
      {"streamer role on the viewer endpoint", "POST", "/api/v1/public/p2p/connect", connectBody("open", "streamer"),
       400, "INVALID_ROLE"},
      {"body without room key", "POST", "/api/v1/public/p2p/connect", Json{{"role", "player"}}, 400, "INVALID_REQUEST"},
      {"refresh of an unknown session", "POST", "/api/v1/public/p2p/refresh-token",
       Json{{"room_key", "open"}, {"session_secret", "x"}, {"participant_id", "y"}}, 401, "INVALID_SESSION"},
      {"unknown streamer key", "POST", "/api/v1/public/streamer/rooms", Json{{"key", "guess"}}, 401, "INVALID_KEY"},
      {"streamer connect with an unknown key", "POST", "/api/v1/public/streamer/connect",
       Json{{"key", "guess"}, {"room_key", "open"}}, 401, "INVALID_KEY"},
      {"streamer key for another room", "POST", "/api/v1/public/streamer/connect",
       Json{{"key", "sk-open"}, {"room_key", "locked"}, {"plan_media_cap", true}}, 403, "ROOM_NOT_ALLOWED"},
      {"wrong account password", "POST", "/api/v1/auth/login",
       Json{{"email", "ann@example.com"}, {"password", "account-pW"}}, 401, "INVALID_CREDENTIALS"},
      {"no such endpoint", "POST", "/api/v1/public/p2p/elsewhere", Json::object(), 404, "NOT_FOUND"},
      {"GET of a POST endpoint", "GET", "/api/v1/public/p2p/connect", {}, 404, "NOT_FOUND"},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto reply =
        std::string(refusal.method) == "GET" ? probe.get(refusal.target) : probe.post(refusal.target, refusal.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, refusal.status) << reply->body;
    EXPECT_EQ(reply->json()["code"], refusal.code);
    EXPECT_TRUE(reply->json()["error"].is_string());
  }
}

TEST(LocalServiceViewer, AWaitingRoomAsksForTheStreamerUntilOneConnects) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  auto waiting = probe.post("/api/v1/public/p2p/connect", connectBody("waiting"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, 503);
  EXPECT_EQ(waiting->json()["code"], "RELAY_UNAVAILABLE");
  EXPECT_EQ(waiting->json()["reason"], "waiting_for_streamer");
  EXPECT_EQ(waiting->header("Retry-After"), "2");
  EXPECT_EQ(probe.get("/api/v1/public/rooms/waiting/session?live_only=true")->json()["hasSession"], false);

  auto streamer = probe.post("/api/v1/public/streamer/connect",
                             Json{{"key", "sk"}, {"room_key", "waiting"}, {"plan_media_cap", true}});
  ASSERT_TRUE(streamer);
  ASSERT_EQ(streamer->status, 200) << streamer->body;
  EXPECT_EQ(probe.get("/api/v1/public/rooms/waiting/session?live_only=true")->json()["hasSession"], true);
  EXPECT_EQ(probe.post("/api/v1/public/p2p/connect", connectBody("waiting"))->status, 200);

  // And the harness can take the streamer away again.
  EXPECT_TRUE(service->setRoomLive("waiting", false));
  EXPECT_FALSE(service->setRoomLive("nowhere", false));
  EXPECT_EQ(probe.post("/api/v1/public/p2p/connect", connectBody("waiting"))->status, 503);
}

TEST(LocalServiceViewer, ARefusedRoleNamesTheOtherRoleSoThePlayerCanFallBack) {
  service::ServiceRooms rooms;
  service::ServiceRoom room = makeRoom("viewers-only", true);
  room.viewerRoles = {"viewer"};
  rooms.rooms.push_back(room);
  auto service = startService(std::move(rooms));
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  auto refused = probe.post("/api/v1/public/p2p/connect", connectBody("viewers-only", "player"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->json()["message"].get<std::string>().find("'viewer'"), std::string::npos);
  Json asViewer = connectBody("viewers-only", "viewer");
  asViewer["client_instance_id"] = "install-1";
  auto admitted = probe.post("/api/v1/public/p2p/connect", asViewer);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(admitted->json()["role"], "viewer");
}

TEST(LocalServiceViewer, ASuspendedTenantRefusesViewerRefreshes) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  auto connected = probe.post("/api/v1/public/p2p/connect", connectBody("suspended"));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200);
  auto refused = probe.post("/api/v1/public/p2p/refresh-token", refreshBody(connected->json(), "suspended"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->json()["code"], "TENANT_SUSPENDED");

  // A session's secret does not open another participant's session.
  Json forged = refreshBody(connected->json(), "suspended");
  forged["participant_id"] = "player-someone-else";
  EXPECT_EQ(probe.post("/api/v1/public/p2p/refresh-token", forged)->status, 401);
}

TEST(LocalServiceStreamer, RoomListConnectRefreshAndQualityReport) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  ASSERT_EQ(probe.post("/api/v1/public/p2p/connect", connectBody("open"))->status, 200);

  auto list = probe.post("/api/v1/public/streamer/rooms", Json{{"key", "sk-open"}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  EXPECT_EQ(list->json(), (Json{{"rooms", Json::array({Json{{"id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                                                            {"name", "open room"},
                                                            {"viewers", 1},
                                                            {"room_key", "open"},
                                                            {"room_type", "editorial"},
                                                            {"is_live", true}}})}}));

  auto connected = probe.post("/api/v1/public/streamer/connect", Json{{"key", "sk"},
                                                                      {"room_key", "locked"},
                                                                      {"plan_media_cap", true},
                                                                      {"stream_name", "Cut 3"},
                                                                      {"client", "qel-streamer"}});
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200) << connected->body;
  const Json description = connected->json();
  EXPECT_EQ(memberNames(description),
            (std::set<std::string>{"token", "server_url", "room_key", "room_type", "room_name", "role", "room_id",
                                   "expires_at", "session_secret", "participant_id", "relay_publisher_token",
                                   "stream_code", "relay_url"}));
  EXPECT_EQ(description["role"], "streamer");
  EXPECT_EQ(description["room_key"], "locked");
  const auto pool = service->relayTokens(RelayTokenRole::publisher, "locked");
  EXPECT_TRUE(contains(pool, description["relay_publisher_token"]));

  auto refreshed = probe.post("/api/v1/public/streamer/refresh-token", streamerBody(description));
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  EXPECT_EQ(memberNames(refreshed->json()),
            (std::set<std::string>{"token", "expires_at", "room_id", "relay_publisher_token"}));
  EXPECT_NE(refreshed->json()["relay_publisher_token"], description["relay_publisher_token"]);
  EXPECT_TRUE(contains(pool, refreshed->json()["relay_publisher_token"]));

  Json report = streamerBody(description);
  report["window"] =
      Json{{"metrics", Json{{"fps", 59.94}}}, {"signal", Json{{"codec", "hevc"}, {"width", 1920}, {"height", 1080}}}};
  auto health = probe.post("/api/v1/public/streamer/session-quality", report);
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(memberNames(health->json()),
            (std::set<std::string>{"streamer_stage", "viewers_reporting", "viewers_struggling", "worst_stage"}));
  EXPECT_TRUE(health->json()["viewers_reporting"].is_number_integer());

  // A viewer's session is not a streamer's: neither streamer request takes it.
  const Json viewer = probe.post("/api/v1/public/p2p/connect", connectBody("open"))->json();
  const Json viewerAsStreamer{{"room_key", "open"},
                              {"room_name", viewer["room_name"]},
                              {"session_secret", viewer["session_secret"]},
                              {"participant_id", viewer["participant_id"]}};
  EXPECT_EQ(probe.post("/api/v1/public/streamer/refresh-token", viewerAsStreamer)->status, 401);
}

TEST(LocalServiceAccounts, SignInHandsOutATokenForAKnownAccount) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  auto signedIn = probe.post("/api/v1/auth/login", Json{{"email", "ann@example.com"}, {"password", "account-pw"}});
  ASSERT_TRUE(signedIn);
  ASSERT_EQ(signedIn->status, 200);
  EXPECT_EQ(memberNames(signedIn->json()), (std::set<std::string>{"token"}));
  EXPECT_EQ(probe.post("/api/v1/auth/login", Json{{"email", "ann@example.com"}})->status, 400);
}

TEST(LocalServiceRecord, RequestsAreRecordedAsTheyArrived) {
  service::ServiceRooms rooms;
  rooms.rooms.push_back(makeRoom("a/b", true));
  rooms.rooms.push_back(makeRoom("..", true));
  auto service = startService(std::move(rooms));
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  // The key travels as one percent-encoded segment and is found as such.
  auto preview = probe.get("/api/v1/public/rooms/a%2Fb");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_EQ(preview->json()["displayName"], "a/b room");
  // A dot-segment key reaches its room when the client sends it unsquashed.
  EXPECT_EQ(probe.get("/api/v1/public/rooms/../session?live_only=true")->status, 200);
  const std::string body = R"({"room_key":"a/b","role":"player","watermark_contract":1})";
  ASSERT_EQ(probe.postText("/api/v1/public/p2p/connect", body)->status, 200);

  const auto recorded = service->requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].endpoint, ServiceEndpoint::roomPreview);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/api/v1/public/rooms/a%2Fb");
  EXPECT_EQ(recorded[0].query, "");
  EXPECT_EQ(recorded[1].endpoint, ServiceEndpoint::liveSession);
  EXPECT_EQ(recorded[1].path, "/api/v1/public/rooms/../session");
  EXPECT_EQ(recorded[1].query, "live_only=true");
  EXPECT_EQ(recorded[2].endpoint, ServiceEndpoint::connect);
  EXPECT_EQ(recorded[2].method, "POST");
  EXPECT_EQ(recorded[2].body, body);
  EXPECT_EQ(recorded[2].header("content-type"), "application/json");
  EXPECT_FALSE(recorded[2].header("REMOTE_ADDR"));
  EXPECT_EQ(recorded[2].status, 200);
  ASSERT_TRUE(recorded[2].json());
  EXPECT_EQ((*recorded[2].json())["role"], "player");
  EXPECT_EQ(service->requests(ServiceEndpoint::connect).size(), 1u);

  service->clearRequests();
  EXPECT_TRUE(service->requests().empty());
}

TEST(LocalServiceRecord, ABasePathPrefixesEveryEndpoint) {
  auto service = startService(sampleRooms(), "/tenant/eu");
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->baseURL().ends_with(":" + std::to_string(service->port()) + "/tenant/eu"));
  HttpsProbe probe(*service);
  EXPECT_EQ(probe.get("/tenant/eu/api/v1/public/rooms/open")->status, 200);
  EXPECT_EQ(probe.post("/tenant/eu/api/v1/auth/login", Json{{"email", "ann@example.com"}, {"password", "account-pw"}})
                ->status,
            200);
  EXPECT_EQ(probe.get("/api/v1/public/rooms/open")->status, 404);
  EXPECT_EQ(probe.get("/tenant/euro/api/v1/public/rooms/open")->status, 404);
}

TEST(LocalServiceRecord, ThePlayersUpdateFeedIsServedAsGivenAndOnlyWhenGiven) {
  auto without = startService();
  ASSERT_TRUE(without);
  EXPECT_EQ(HttpsProbe(*without).get("/updates/player/feed.json")->status, 404);

  const std::string feed = R"({"items": [{"version": "0.1.0", "releasePage": "https://127.0.0.1/releases"}]})";
  auto service = startService(sampleRooms(), "/tenant", feed);
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  auto reply = probe.get("/tenant/updates/player/feed.json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, feed);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(probe.get("/updates/player/feed.json")->status, 404) << "outside the base path";
  // Its faults are those of any endpoint.
  service->setFault(service::ServiceEndpoint::playerUpdateFeed, service::ServiceFault::rawReply(503, "{}"));
  EXPECT_EQ(probe.get("/tenant/updates/player/feed.json")->status, 503);
}

TEST(LocalServiceTokens, TheTokenFileLetARelayAcceptEveryPoolTokenAndRefreshesCycleThroughThePool) {
  service::ServiceRooms rooms = sampleRooms();
  rooms.rooms[0].relayRoom = "relay-open";
  testing::trustRelayIdentity();
  service::LocalServiceOptions options;
  options.rooms = std::move(rooms);
  options.identity = testing::relayIdentity();
  options.setTrustVariable = false;
  options.tokenPoolSize = 3;
  auto started = service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& service = *started;

  struct stat status {};
  ASSERT_EQ(::stat(service->tokenFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  auto text = platform::readUtf8TextFile(service->tokenFile(), 1 << 20);
  ASSERT_TRUE(text);
  relay::RelayTokens accepted;
  ASSERT_TRUE(accepted.addFileContents(*text));
  for (const char* room : {"relay-open", "locked", "waiting", "suspended"}) {
    const auto subscribers = service->relayTokens(RelayTokenRole::subscriber, room);
    const auto publishers = service->relayTokens(RelayTokenRole::publisher, room);
    ASSERT_EQ(subscribers.size(), 3u) << room;
    for (const auto& token : subscribers) {
      EXPECT_TRUE(accepted.accepts(relay::RelayRole::subscriber, room, token));
      EXPECT_FALSE(accepted.accepts(relay::RelayRole::publisher, room, token));
      EXPECT_FALSE(accepted.accepts(relay::RelayRole::subscriber, "elsewhere", token));
    }
    for (const auto& token : publishers) EXPECT_TRUE(accepted.accepts(relay::RelayRole::publisher, room, token));
  }
  EXPECT_TRUE(service->relayTokens(RelayTokenRole::subscriber, "open").empty());

  // With a pool of three, refreshes come round again but never repeat the
  // token just held.
  HttpsProbe probe(*service);
  auto connected = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(connected);
  const Json description = connected->json();
  std::vector<std::string> handedOut{description["relay_subscriber_token"]};
  for (int i = 0; i < 6; ++i) {
    auto refreshed = probe.post("/api/v1/public/p2p/refresh-token", refreshBody(description, "open"));
    ASSERT_TRUE(refreshed);
    handedOut.push_back(refreshed->json()["relay_subscriber_token"]);
    EXPECT_NE(handedOut.back(), handedOut[handedOut.size() - 2]);
  }
  EXPECT_EQ(handedOut[0], handedOut[3]);
  EXPECT_EQ(std::set<std::string>(handedOut.begin(), handedOut.end()).size(), 3u);
}

// A service whose room tokens come from an issuer that keeps every grant.
struct GrantRecordingService {
  explicit GrantRecordingService(service::ServiceRooms rooms = sampleRooms()) {
    testing::trustRelayIdentity();
    service::LocalServiceOptions options;
    options.rooms = std::move(rooms);
    options.identity = testing::relayIdentity();
    options.setTrustVariable = false;
    options.roomTokenIssuer = [this](const service::RoomGrant& grant) {
      std::lock_guard lock(grantsMutex);
      grants.push_back(grant);
      return "granted-" + grant.participantID;
    };
    auto started = service::LocalService::start(std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) service = std::move(*started);
  }
  std::optional<service::RoomGrant> lastGrant() {
    std::lock_guard lock(grantsMutex);
    if (grants.empty()) return std::nullopt;
    return grants.back();
  }

  std::mutex grantsMutex;
  std::vector<service::RoomGrant> grants;  // guarded by grantsMutex
  std::unique_ptr<service::LocalService> service;
};

TEST(LocalServiceTokens, RoomTokensComeFromTheIssuerWhenOneIsGiven) {
  GrantRecordingService recording;
  ASSERT_TRUE(recording.service);
  HttpsProbe probe(*recording.service);
  auto connected = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(connected);
  const Json description = connected->json();
  EXPECT_EQ(description["token"], "granted-" + description["participant_id"].get<std::string>());
  std::lock_guard lock(recording.grantsMutex);
  ASSERT_EQ(recording.grants.size(), 1u);
  EXPECT_EQ(recording.grants[0].roomName, "open");
  EXPECT_EQ(recording.grants[0].roomKey, "open");
  EXPECT_EQ(recording.grants[0].role, "player");
}

// A room's code role: the viewer joins as the role the code names, while its
// answer keeps the role it asked for; the room's other codes stay plain.
TEST(LocalServiceTokens, ACodeWithARoleGrantsThatRoleInTheRoom) {
  auto rooms = sampleRooms();
  rooms.rooms[1].codeRoles = {{"4321", "owner"}};  // "locked": password "pw", code "1234"
  GrantRecordingService recording(std::move(rooms));
  ASSERT_TRUE(recording.service);
  HttpsProbe probe(*recording.service);
  for (const auto& [code, role] : {std::pair{"4321", "owner"}, std::pair{"1234", "player"}}) {
    SCOPED_TRACE(code);
    Json body = connectBody("locked");
    body["password"] = "pw";
    body["stream_code"] = code;
    auto connected = probe.post("/api/v1/public/p2p/connect", body);
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->status, 200) << connected->body;
    EXPECT_EQ(connected->json()["role"], "player");
    const auto grant = recording.lastGrant();
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->role, role);
  }
}

TEST(LocalServiceTrust, AFreshCertificateJoinsTheAnchorsAlreadyNamedAndTheVariableIsRestored) {
  const char* variable = platform::quic::kExtraTrustAnchorsVariable;
  const char* before = std::getenv(variable);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  const std::string earlierPath =
      (std::filesystem::temp_directory_path() / ("qel-service-earlier-" + std::to_string(::getpid()) + ".pem"))
          .string();
  std::ofstream(earlierPath) << qel::testing::relayIdentity().certificatePem;
  ::setenv(variable, earlierPath.c_str(), 1);
  {
    service::LocalServiceOptions options;
    options.rooms = sampleRooms();
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    auto& service = *started;
    EXPECT_EQ(std::string(std::getenv(variable)), service->anchorsFile().string());
    auto anchors = platform::readUtf8TextFile(service->anchorsFile(), 1 << 20);
    ASSERT_TRUE(anchors);
    EXPECT_TRUE(anchors->starts_with(service->certificatePem()));
    EXPECT_NE(anchors->find(qel::testing::relayIdentity().certificatePem), std::string::npos);
    // Its own certificate is the one the probe verifies against.
    HttpsProbe probe(*service);
    auto reply = probe.get("/api/v1/public/rooms/open");
    ASSERT_TRUE(reply) << httplib::to_string(probe.lastError);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(std::string(std::getenv(variable)), earlierPath);
  std::remove(earlierPath.c_str());
  if (saved) {
    ::setenv(variable, saved->c_str(), 1);
  } else {
    ::unsetenv(variable);
  }
}

}  // namespace
}  // namespace qel::service_tool_test
