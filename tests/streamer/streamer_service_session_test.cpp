// The streamer's service session against the local service over loopback
// and real TLS: the connect, its refusals, a refresh before expiry (the
// service issues eight-second credentials, so the first refresh falls due
// within three seconds, ahead of the five-second margin), a quality window
// reaching the service and its answer logged, and a stop while a request
// is held.
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "service/local_service.hpp"
#include "services/connection_error.hpp"
#include "services/curl_http_transport.hpp"
#include "services/streamer/streamer_service_session.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/log_capture.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using service::ServiceEndpoint;
using service::ServiceFault;

// Runs real service sessions against one local service shared by the suite, and compares what the
// session returned or logged with the requests the service recorded. A test makes a session,
// connects it, and, where background work is needed, starts it with hooks and stops it; the start
// comes after a successful connect, whose room supplies the values a refresh sends. Faults and
// recorded requests live in the shared service, so they are cleared before each test. The key
// below is unusual enough to be searched for in error texts and log lines.
constexpr std::string_view kStreamerKey = "sk-streamer-secret-4711";

// The rooms differ in what a connect may do. "stage" and "brief" accept the key, and "brief" hands
// out credentials that last 8 s, so a refresh falls due during a test. "closed" exists but is
// missing from the key's list, which makes its refusal different from that of an unknown room.
service::ServiceRooms sessionRooms() {
  service::ServiceRoom stage;
  stage.key = "stage";
  stage.name = "Stage";
  stage.type = "colour";
  stage.relayURL = "https://127.0.0.1:4443";
  service::ServiceRoom brief;
  brief.key = "brief";
  brief.relayURL = "https://127.0.0.1:4443";
  brief.credentialLifetimeSeconds = 8;
  service::ServiceRoom closed;
  closed.key = "closed";
  service::ServiceRooms rooms;
  rooms.rooms = {stage, brief, closed};
  rooms.streamerKeys = {{std::string(kStreamerKey), {"stage", "brief"}}};
  return rooms;
}

// Matches a whole entry, not a part of one, so a token or log line must be exactly equal.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

// Returns the same values at each call, so a test can compare the body the service received with a
// second, newly made window.
StreamerQualityWindow sampleWindow() {
  StreamerQualityWindow window;
  window.metrics = {{"window_ms", 10000}, {"capture_fps", 30}, {"tx_kbps", 1200}};
  // Filled by position, so the order of the members matters: the depth 8 follows the frame rate
  // here, although the JSON form writes it near the end. The last, empty value means no app
  // version.
  window.signal = {"h264", 320, 180, 30, 8, "4:2:0", "bt709", "quic-relay", std::string(kStreamerQualityClient), {}};
  return window;
}

class StreamerServiceSessionTest : public ::testing::Test {
 protected:
  // Runs once for the suite. If the start fails, the pointer stays null and SetUp() reports it for
  // each test instead of using it.
  static void SetUpTestSuite() {
    service::LocalServiceOptions options;
    options.rooms = sessionRooms();
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the plain static pointer, and TearDownTestSuite() deletes it.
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
  }
  // Stops the session even when a fatal assertion has ended the test early, while the queue and
  // the transport it uses still exist. A test that has already stopped it loses nothing, as a
  // second stop is allowed.
  void TearDown() override {
    if (session) session->stop();
  }

  // Overwrites the address, the key and the room in the options and leaves the other settings as
  // the caller made them. The new session also replaces the fixture's member, so after several
  // calls TearDown() stops just the last one.
  std::shared_ptr<StreamerServiceSession> makeSession(std::string roomKey, std::string key = std::string(kStreamerKey),
                                                      StreamerServiceSession::Options options = {}) {
    options.serviceURL = localService->baseURL();
    options.streamerKey = std::move(key);
    options.roomKey = std::move(roomKey);
    session = StreamerServiceSession::create(queue, http, std::move(options));
    return session;
  }

  // Every token the service could hand the room's publisher.
  static std::vector<std::string> publisherTokens(const std::string& room) {
    return localService->relayTokens(service::RelayTokenRole::publisher, room);
  }

  static inline service::LocalService* localService = nullptr;
  // The queue and the transport are declared before the session, so they are destroyed after the
  // fixture has let go of it.
  platform::SerialQueue queue{"qel.test.streamer-service"};
  std::shared_ptr<CurlHttpTransport> http = std::make_shared<CurlHttpTransport>();
  std::shared_ptr<StreamerServiceSession> session;
};

TEST_F(StreamerServiceSessionTest, ConnectGivesTheRoomWithItsRelayPublisherToken) {
  StreamerServiceSession::Options options;
  options.streamName = "Cam 1";
  const auto room = makeSession("stage", std::string(kStreamerKey), options)->connect();
  ASSERT_TRUE(room) << describe(room.error());
  EXPECT_EQ(room->roomKey, "stage");
  EXPECT_EQ(room->role, "streamer");
  EXPECT_EQ(room->roomType, core::SessionType::colour);
  EXPECT_EQ(room->mediaPolicy, core::MediaPolicy::standard(core::SessionType::colour));
  EXPECT_FALSE(room->token.empty());
  EXPECT_FALSE(room->serverURL.empty());
  EXPECT_EQ(room->relayURL, "https://127.0.0.1:4443");
  ASSERT_TRUE(room->relayPublisherToken);
  // The token is made by the service, so it is looked up in the service's own list for the
  // publisher role and this room; a token for another role or room would not be found.
  EXPECT_TRUE(contains(publisherTokens("stage"), *room->relayPublisherToken));
  EXPECT_EQ(session->room(), room.value());
  const auto requests = localService->requests(ServiceEndpoint::streamerConnect);
  ASSERT_EQ(requests.size(), 1u);
  // The complete body is compared, so a member too many fails as well as one missing.
  EXPECT_EQ(requests.front().json().value(), (Json{{"key", kStreamerKey},
                                                   {"room_key", "stage"},
                                                   {"plan_media_cap", true},
                                                   {"stream_name", "Cam 1"}}));
}

// Each refusal is the service client's one line, and the key is in none.
TEST_F(StreamerServiceSessionTest, ARefusedConnectIsOneLineWithoutTheKey) {
  struct Case {
    std::string key;
    std::string room;
    std::string text;
  };
  // In turn: a wrong key for a room that exists, a valid key for a room outside its list, and a
  // valid key for a room the service does not know.
  const std::vector<Case> cases{
      {"sk-not-the-key-0815", "stage", "Invalid streamer key"},
      {std::string(kStreamerKey), "closed", "This key may not publish to the room"},
      {std::string(kStreamerKey), "nowhere", "Room not found"},
  };
  for (const auto& c : cases) {
    const auto room = makeSession(c.room, c.key)->connect();
    ASSERT_FALSE(room) << c.room;
    const std::string text = describe(room.error());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find(c.key), std::string::npos) << text;
    // A failed connect must leave no room behind that a caller could take for a live one.
    EXPECT_FALSE(session->room());
  }
  // The cases above compare text; this one also checks the kind of the error, which calling code
  // can branch on without reading the message.
  const auto refused = makeSession("stage", "sk-not-the-key-0815")->connect();
  ASSERT_NE(errorAs<ConnectionError>(refused.error()), nullptr);
  EXPECT_EQ(errorAs<ConnectionError>(refused.error())->kind, ConnectionError::Kind::invalidKey);
}

TEST_F(StreamerServiceSessionTest, ARefreshBeforeExpiryHandsTheNewPublisherTokenOver) {
  // Both captures begin before the connect, so the lines it writes are searched for secrets too.
  const test_support::LogCapture sessionLog(platform::logger("qel.services.streamer-service"));
  const test_support::LogCapture clientLog(platform::logger("qel.services.connection"));
  const auto connected = makeSession("brief")->connect();
  ASSERT_TRUE(connected) << describe(connected.error());
  ASSERT_TRUE(connected->relayPublisherToken);
  std::promise<std::string> handed;
  auto token = handed.get_future();
  // With credentials this short, a second refresh may call the hook before the stop. The promise
  // can be fulfilled once, so the exchange lets the first token through and ignores later ones.
  bool first = true;
  session->start({.onRelayPublisherToken =
                      [&](const std::string& renewed) {
                        if (std::exchange(first, false)) handed.set_value(renewed);
                      },
                  .sampleQuality = {}});
  const std::string renewed = test_support::awaitFuture(token);
  // The hook refers to local variables, so the session is stopped before they go out of scope. It
  // also brings the requests and log lines examined below to rest.
  session->stop();

  EXPECT_NE(renewed, *connected->relayPublisherToken);
  EXPECT_TRUE(contains(publisherTokens("brief"), renewed));
  const auto refreshes = localService->requests(ServiceEndpoint::streamerRefreshToken);
  ASSERT_FALSE(refreshes.empty());
  // The refresh is made with the session secret and the participant id from the connect; the
  // streamer key is not part of the body.
  EXPECT_EQ(refreshes.front().json().value(), (Json{{"room_key", "brief"},
                                                    {"room_name", connected->roomName},
                                                    {"session_secret", *connected->sessionSecret},
                                                    {"participant_id", *connected->participantID}}));
  // The room the session holds is the refreshed one (a later refresh may
  // have followed the first).
  ASSERT_TRUE(session->room());
  EXPECT_TRUE(session->room()->expiresAt > connected->expiresAt);
  // A refresh moves the expiry but keeps the secret, so the next refresh can be made with the same
  // one.
  EXPECT_EQ(session->room()->sessionSecret, connected->sessionSecret);
  for (const auto* log : {&sessionLog, &clientLog}) {
    for (const std::string& line : log->messages()) {
      // Covers the old and the renewed publisher token as well as the key, the secret and the room
      // token, in the lines of both loggers.
      for (const std::string& secret : {std::string(kStreamerKey), *connected->sessionSecret, connected->token,
                                        *connected->relayPublisherToken, renewed}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

TEST_F(StreamerServiceSessionTest, AQualityWindowReachesTheServiceAndItsAnswerIsLogged) {
  const test_support::LogCapture sessionLog(platform::logger("qel.services.streamer-service"));
  StreamerServiceSession::Options options;
  // Due at once instead of on the ten-second grid.
  options.nextQualitySample = [](platform::WallClock::time_point now) { return now + 10ms; };
  ASSERT_TRUE(makeSession("stage", std::string(kStreamerKey), options)->connect());
  // The report task samples again only after the first report's answer.
  std::promise<void> answered;
  auto second = answered.get_future();
  int samples = 0;
  session->start({.onRelayPublisherToken = {}, .sampleQuality = [&]() -> std::optional<StreamerQualityWindow> {
                    // Compared with 2 exactly, because a third sample before the stop must not
                    // fulfil the promise again.
                    if (++samples == 2) answered.set_value();
                    return sampleWindow();
                  }});
  test_support::awaitFuture(second);
  session->stop();

  const auto reports = localService->requests(ServiceEndpoint::sessionQuality);
  ASSERT_FALSE(reports.empty());
  const auto body = reports.front().json().value();
  EXPECT_EQ(body["window"], sampleWindow().toJson().value());
  EXPECT_EQ(body["room_key"], "stage");
  // The line is matched in full, so it shows that the service's answer was decoded and not merely
  // received; on failure all captured lines are printed.
  EXPECT_TRUE(contains(sessionLog.messages(), "Viewers: streamer good, 0 reporting, 0 struggling, worst good"))
      << fmt::format("{}", fmt::join(sessionLog.messages(), "\n"));
}

// Each request is held for a minute; the stop ends it at once (the bound
// only says it did not wait for the reply).
TEST_F(StreamerServiceSessionTest, AStopDuringAPendingRequestReturnsPromptly) {
  struct Case {
    ServiceEndpoint held;
    std::string room;
  };
  const std::vector<Case> cases{
      {ServiceEndpoint::streamerConnect, "stage"},
      {ServiceEndpoint::streamerRefreshToken, "brief"},
      {ServiceEndpoint::sessionQuality, "stage"},
  };
  for (const auto& c : cases) {
    // Requests left from an earlier case could otherwise satisfy the wait below before this case
    // has sent its own.
    localService->clearRequests();
    // Limited to one request, so the minute's delay applies to the request being tested and not to
    // later ones at the same endpoint.
    localService->setFault(c.held, ServiceFault::delayed(60s).limitedTo(1));
    StreamerServiceSession::Options options;
    options.nextQualitySample = [](platform::WallClock::time_point now) { return now + 10ms; };
    makeSession(c.room, std::string(kStreamerKey), options);
    // Connecting on another thread leaves this one free to call stop() while the connect is held.
    // The lambda keeps its own share of the session, so the object lives as long as the call.
    auto connecting = std::async(std::launch::async, [held = session] { return held->connect(); });
    // For the other two endpoints the connect has to succeed first, since the held request comes
    // from the background work that start() begins.
    if (c.held != ServiceEndpoint::streamerConnect) {
      ASSERT_TRUE(connecting.get());
      StreamerServiceSession::Hooks hooks;
      // The refresh case leaves this hook empty, so no quality sampling is set up beside the
      // request it is about.
      if (c.held == ServiceEndpoint::sessionQuality) hooks.sampleQuality = [] { return std::optional(sampleWindow()); };
      session->start(std::move(hooks));
    }
    // Waits until the service has recorded the request. A stop before that point would test an
    // idle session instead of one with a request under way.
    ASSERT_TRUE(test::eventually([&] { return !localService->requests(c.held).empty(); })) << int(c.held);
    const auto stopping = std::chrono::steady_clock::now();
    session->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, StreamerServiceSession::kStopPatience) << int(c.held);
    if (c.held == ServiceEndpoint::streamerConnect) {
      // The connect that was held returns an error marked as a cancellation, so a caller can tell
      // its own stop from a refusal or a network failure.
      const auto room = connecting.get();
      ASSERT_FALSE(room);
      EXPECT_TRUE(isCancellation(room.error()));
    }
    session->stop();  // again: nothing left to do
    localService->clearFaults();
  }
}

}  // namespace
}  // namespace qel::services

#endif
