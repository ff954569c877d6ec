// The join on one ManualExecutor: a scripted service transport, a loopback
// room, relay receivers whose dials never complete. Covers the refused
// inputs, the service's answers, the failure handler's texts and events,
// the receiver choice by room type, and a disconnect (alone, or followed by
// a newer join) at each point where the join waits.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/loopback_server_room.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/support/player_model_parts.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "platform/data/json.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "services/connection_service.hpp"
#include "services/fake_http_transport.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "app/player_statistics_step.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using services::test::FakeHttpTransport;

// Drives a whole PlayerViewModel join without a network, from connect() through the room preview,
// the live probe and the admission request to the room and its receiver. JoinRig joins the parts:
// its replaceable service function answers the requests, and its factories record the rooms and
// receivers that the join makes. A test sets the service and the inputs first, then calls join(),
// which connects and steps the loop's clock until the join has ended or can go no further. It then
// reads the published state, the session state, the recorded requests and the trace file.
constexpr const char* kJoinTestRoom = "room-1";
constexpr const char* kJoinTestToken = "room-token";

// Dials that never complete: the receiver stays connecting.
class JoinTestDialer final : public transport::QUICRelayReceiverDialer {
 public:
  // Cancelling does nothing, and dial() below drops its completion, so neither success nor failure
  // is ever reported to the receiver.
  struct Dial final : transport::QUICRelayReceiverDial {
    void cancel() override {}
  };
  int dials = 0;
  std::shared_ptr<transport::QUICRelayReceiverDial> dial(std::string, std::uint16_t, platform::quic::QuicTransportSettings,
                                                         Completion) override {
    ++dials;
    return std::make_shared<Dial>();
  }
};

// The admission reply of a successful join. The server URL carries the loopback prefix and the
// room name, from which the rig's room factory makes its room. Without relay both relay fields are
// left out together; a test that needs just one of them missing erases it from the full reply.
platform::Json joinConnectReply(const std::string& roomType = "editorial", bool relay = true) {
  platform::Json reply{{"token", kJoinTestToken},
                       {"server_url", std::string(kLoopbackServerURLPrefix) + kJoinTestRoom},
                       {"room_type", roomType},
                       {"session_secret", "s-1"},
                       {"participant_id", "p-1"},
                       {"room_name", kJoinTestRoom},
                       {"expires_at", "2099-01-01T00:00:00Z"}};
  if (relay) {
    reply["relay_url"] = "https://127.0.0.1:4443";
    reply["relay_subscriber_token"] = "sub-1";
  }
  return reply;
}

// The three predicates sort requests by method and URL. A preview is a GET without "/session" in
// its URL, so the probe, whose URL has it, is never counted as one.
bool isJoinPreview(const services::HttpRequest& request) {
  return request.method == "GET" && !request.url.contains("/session");
}
// "/session-review/" contains "/session" as well, so this also matches the review's requests. A
// service that answers the review has to look for those before it asks this predicate.
bool isJoinProbe(const services::HttpRequest& request) { return request.url.contains("/session"); }
bool isJoinConnect(const services::HttpRequest& request) { return request.url.ends_with("/p2p/connect"); }

// Owns what a join touches. Member order matters, since destruction runs backwards: the state
// subscription goes before the model, and the model before the folder with its trace file, the
// recorded lists and the loop in rig. The callbacks given to the model capture this, so the rig
// must outlive their last call.
class JoinRig {
 public:
  test::ViewModelRig rig;
  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
  std::shared_ptr<JoinTestDialer> dialer = std::make_shared<JoinTestDialer>();
  // Strong references, so a room that the model has dropped can still be asked whether it was
  // disconnected.
  std::vector<std::shared_ptr<platform::room::Room>> rooms;
  // Weak references, so the rig itself does not keep a receiver alive that the model has let go.
  std::vector<std::weak_ptr<transport::QUICRelayReceiver>> receivers;
  // Runs inside the room factory, before the join has been handed its room. Work that should
  // interrupt the join is therefore posted to the loop, not done here.
  std::function<void()> onRoomMade;
  // The service's answers by request; absent: the request waits.
  std::function<std::optional<services::HttpOutcome>(const services::HttpRequest&)> service;
  platform::gpu::testing::TemporaryFolder folder;
  std::shared_ptr<PlayerViewModel> model;
  int capabilityAnnouncements = 0;
  // Every published connection state. The receiver's own states follow the
  // join's "connected" (its dials never complete here).
  std::vector<core::ConnectionState> states;
  platform::Subscription stateWatch;

  JoinRig() {
    service = [](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
      if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":false,"displayName":"Stage"})");
      if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
      if (isJoinConnect(request)) return FakeHttpTransport::reply(200, joinConnectReply().dump());
      return std::nullopt;
    };
    // Calls through the member at the time of the request, so a test can replace service after the
    // rig is built.
    http->responder = [this](const services::HttpRequest& request) { return service(request); };
    auto runtime = rig.runtime();
    runtime.serviceTransport = http;
    // A null room is passed on to the join but not recorded, so the entries in rooms can be used
    // without a check.
    runtime.makeRoom = [this](const std::string& url, const std::string& token) {
      auto room = makeLoopbackServerRoom(url, token, rig.loop.get());
      if (room) rooms.push_back(room);
      if (onRoomMade) onRoomMade();
      return room;
    };
    // Builds a real receiver around the rig's loop and the dialer above. The fixed draw of 0.5
    // takes chance out of the run, and the null path monitor and native adapter, with the engine
    // switched off in the supplied environment, leave the dialer as its way to connect.
    runtime.makeRelayReceiver = [this](const transport::QUICRelayReceiverConfiguration& configuration) {
      transport::QUICRelayReceiverServices services;
      services.mainLoop = rig.loop.get();
      services.networkLoop = rig.loop;
      services.dialer = dialer;
      services.relayV2Switch = false;
      services.unitDraw = [] { return 0.5; };
      services.makePathMonitor = [] { return nullptr; };
      services.makeNativeAdapter = [](transport::NativeRelayQueuePolicy) { return nullptr; };
      services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
      auto receiver = std::make_shared<transport::QUICRelayReceiver>(configuration, std::move(services));
      receivers.push_back(receiver);
      return receiver;
    };
    model = PlayerViewModel::create(runtime, "https://service.test", rig.injectedDefaults);
    // Replaces the announcement with a coroutine that counts the call and completes at once, so
    // the join does not wait on it.
    model->publishCodecCapabilities = [this](std::optional<core::SessionType>, std::int64_t) -> asio::awaitable<void> {
      ++capabilityAnnouncements;
      co_return;
    };
    stateWatch = model->published().connectionState.subscribe(
        [this](const core::ConnectionState& state) { states.push_back(state); });
    // Sends the model's trace events to a file in the rig's folder, stamped by the loop's clocks,
    // where trace() reads them back.
    core::QELBenchConfig config;
    config.tracePath = (folder.path() / "trace.jsonl").string();
    test::PlayerModelParts(model).mainState().benchTraceSink =
        core::QELBenchTraceSink::create(config, core::QELBenchRole::player, rig.loop->clocks());
    // The key has a leading space and a trailing newline, so a normal join also passes through the
    // trimming.
    model->published().roomKey.set(std::string(" ") + kJoinTestRoom + "\n");
    model->published().streamCode.set("1234");
  }

  // Disconnects and then drains the loop while the members are still alive, because pending work
  // may call back into service, rooms or states.
  ~JoinRig() {
    model->disconnect();
    rig.loop->runUntilIdle();
  }

  void join() {
    model->connect();
    settle();
  }
  // Alternates between running what is ready and jumping to the next timer, so waits between
  // probes take no real time. It ends when no timer is left or the connection task is gone, and
  // after 20 rounds at the latest, so repeating timers cannot keep it going. The task is checked
  // after the jump: a join that has already finished can still see the clock move by one timer.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      rig.loop->runUntilIdle();
      if (!rig.loop->advanceToNextTimer()) break;
      if (!model->session().state().connectionTask) break;
    }
    // The last jump may have made more work ready; this finishes it before the test looks at the
    // results.
    rig.loop->runUntilIdle();
  }

  std::vector<services::HttpRequest> requests(bool (*kind)(const services::HttpRequest&)) const {
    std::vector<services::HttpRequest> matching;
    for (const auto& request : http->requests())
      if (kind(request)) matching.push_back(request);
    return matching;
  }

  // Reads the whole file anew on each call, so it shows the events written so far. A file that
  // cannot be opened reads as an empty string.
  std::string trace() const {
    std::ifstream file(folder.path() / "trace.jsonl");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Looks for "connected" in the history, not in the current value, which the receiver's own
  // states overwrite. The attempt ID must still be set: it outlives the connection task in a
  // successful join, and a failed one clears it.
  bool joined() const {
    return std::ranges::find(states, core::ConnectionState::connected()) != states.end() &&
           !model->published().isConnectingToStream.value() &&
           model->session().state().connectionAttemptLifecycle.activeAttemptID.has_value();
  }

  // A receiver that has been released and one that is disconnected both count as gone. lock()
  // keeps the receiver alive while its state is read.
  int liveReceivers() const {
    int live = 0;
    for (const auto& receiver : receivers)
      if (const auto held = receiver.lock(); held && held->state() != transport::QUICRelayReceiverState::disconnected)
        ++live;
    return live;
  }
  // Counts every state other than disconnected, so a room still on its way to a connection is
  // counted too.
  int connectedRooms() const {
    int connected = 0;
    for (const auto& room : rooms)
      if (room->connectionState() != platform::room::ConnectionState::disconnected) ++connected;
    return connected;
  }
};

// A refused connect() sends no request and leaves the connecting flag as it was; the trace records
// the reason. Blank means whitespace of several kinds, not just an empty string. A second
// connect() during a joined session is refused without a message, as the user has done nothing
// wrong.
TEST(PlayerJoin, RefusedInputsChangeNothingButTheirMessage) {
  struct Case {
    const char* name;
    std::string roomKey;
    std::string streamCode;
    bool alreadyJoined;
    std::optional<std::string> message;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"blank room key", " \n\t ", "1234", false, "Enter a room key", "missing_room_key"},
      {"blank stream code", "room-1", " \r\n", false, "Enter a stream code", "missing_stream_code"},
      {"joined session", "room-1", "1234", true, std::nullopt, "connection_in_flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinRig join;
    if (c.alreadyJoined) join.join();
    // Taken after the first join where there is one, so its own requests do not count against the
    // refused call.
    const auto requestsBefore = join.http->requests().size();
    const auto connecting = join.model->published().isConnectingToStream.value();
    join.model->published().roomKey.set(c.roomKey);
    join.model->published().streamCode.set(c.streamCode);
    join.model->connect();
    join.settle();
    EXPECT_EQ(join.model->published().errorMessage.value(), c.message);
    EXPECT_EQ(join.model->published().isConnectingToStream.value(), connecting);
    EXPECT_EQ(join.http->requests().size(), requestsBefore);
    // Matches the quoted JSON pair, for example "reason":"missing_room_key", so the reason must be
    // the whole value and not part of a longer text.
    EXPECT_TRUE(join.trace().contains(std::string(R"("reason":")") + c.reason + "\""));
    if (c.alreadyJoined) EXPECT_TRUE(join.joined());
  }
}

// The key is trimmed and the password is not: the rig's " room-1\n" is sent as "room-1", while "
// pass word " must arrive with its spaces, since they may belong to the password.
TEST(PlayerJoin, EditorialRoomConnectsWithTrimmedKeyAndARelayReceiver) {
  JoinRig join;
  join.model->published().roomPassword.set(" pass word ");
  join.join();
  const auto& state = join.model->published();
  EXPECT_TRUE(join.joined());
  EXPECT_FALSE(state.isConnectingToStream.value());
  EXPECT_EQ(state.roomType.value(), core::SessionType::editorial);
  EXPECT_TRUE(state.isConferencingAvailable.value());
  EXPECT_FALSE(state.waitingForStreamerRoom.value());
  const auto& main = test::PlayerModelParts(join.model).mainState();
  const auto& session = join.model->session().state();
  // Asserted before the other checks, as it decides the room type's path: an editorial room has
  // the relay receiver and no colour stream receiver.
  ASSERT_TRUE(session.quicRelayReceiver);
  EXPECT_FALSE(session.colourStreamReceiver);
  EXPECT_TRUE(session.metadataRequestTask);
  EXPECT_TRUE(main.requestKeyframeForDecodeRecovery);
  EXPECT_TRUE(session.mediaSessionActivity);
  EXPECT_EQ(join.dialer->dials, 1);
  EXPECT_EQ(join.capabilityAnnouncements, 1);
  ASSERT_EQ(join.rooms.size(), 1U);
  EXPECT_EQ(session.room, join.rooms.front());
  EXPECT_EQ(join.connectedRooms(), 1);
  ASSERT_EQ(join.requests(isJoinPreview).size(), 1U);
  EXPECT_TRUE(join.requests(isJoinPreview).front().url.ends_with("/rooms/room-1"));
  const auto connects = join.requests(isJoinConnect);
  ASSERT_EQ(connects.size(), 1U);
  const auto body = platform::Json::parse(connects.front().body);
  EXPECT_EQ(body["room_key"], "room-1");
  EXPECT_EQ(body["role"], "player");
  EXPECT_EQ(body["password"], " pass word ");
  EXPECT_TRUE(join.trace().contains("connect_started"));
  // The task is gone once the join has succeeded; the room, receiver and activity live on in the
  // session state.
  EXPECT_FALSE(session.connectionTask);

  // The loop is run after disconnect() so that the clean-up it queued is done before receivers and
  // rooms are counted.
  join.model->disconnect();
  join.rig.loop->runUntilIdle();
  EXPECT_EQ(join.liveReceivers(), 0);
  EXPECT_EQ(join.connectedRooms(), 0);
  EXPECT_FALSE(join.model->session().state().mediaSessionActivity);
}

constexpr const char* kJoinReviewRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";

// The review's snapshot; the chat's saved comments share the path's start.
bool isReviewSnapshot(const services::HttpRequest& request) {
  // The "?" directly after the room ID leaves out longer paths below the same room.
  return request.url.contains(std::string("/api/v1/public/session-review/") + kJoinReviewRoom + "?");
}

// The admission reply gives the room ID in capitals and the review must ask with it in lower case.
// A 404 for the snapshot makes the review unavailable but does not harm the join.
TEST(PlayerJoin, SessionReviewAsksTheServiceThroughTheViewModelsOneHttpClient) {
  JoinRig join;
  const std::string reviewRoom = kJoinReviewRoom;
  // A copy of the rig's default answers. The new function falls back to it; calling join.service
  // there instead would call itself without end.
  const auto joinService = join.service;
  join.service = [&](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    if (isJoinConnect(request)) {
      auto reply = joinConnectReply();
      reply["room_id"] = "0F8E2C4A-1B2C-4D3E-8F90-123456789ABC";
      return FakeHttpTransport::reply(200, reply.dump());
    }
    // Has to come before the fallback, where the probe's predicate would match this URL and answer
    // with hasSession.
    if (isReviewSnapshot(request)) return FakeHttpTransport::reply(404, "{}");
    return joinService(request);
  };
  join.join();
  ASSERT_TRUE(join.joined());

  const auto reviews = join.requests(isReviewSnapshot);
  ASSERT_EQ(reviews.size(), 1U);
  EXPECT_EQ(reviews.front().method, "GET");
  EXPECT_TRUE(reviews.front().url.starts_with("https://service.test/api/v1/public/session-review/" + reviewRoom +
                                              "?participant_sid="));
  const auto& review = join.model->sessionReview();
  EXPECT_EQ(review.availability.value(), conference::SessionReviewAvailability::unavailable);
  EXPECT_FALSE(review.isPresentingStill());

  // Disconnecting takes the review back from unavailable to idle and drops its room, so the next
  // join starts fresh.
  join.model->disconnect();
  join.rig.loop->runUntilIdle();
  EXPECT_EQ(review.availability.value(), conference::SessionReviewAvailability::idle);
  EXPECT_EQ(review.room(), nullptr);
}

// A colour room is joined with or without relay values in the reply. Without them no dial is made,
// yet the join still succeeds, because the direct path does not depend on the relay.
TEST(PlayerJoin, ColourRoomTakesTheColourReceiverAndNoConferenceServices) {
  for (const bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "with relay values" : "without relay values");
    JoinRig join;
    join.service = [relay](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
      if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":false})");
      if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
      // Preview and probe have been answered above, so what arrives here is taken as the admission
      // request.
      return FakeHttpTransport::reply(200, joinConnectReply("colour", relay).dump());
    };
    join.join();
    const auto& session = join.model->session().state();
    EXPECT_TRUE(join.joined());
    EXPECT_FALSE(join.model->published().isConferencingAvailable.value());
    EXPECT_FALSE(session.quicRelayReceiver);
    ASSERT_TRUE(session.colourStreamReceiver);
    EXPECT_FALSE(session.metadataRequestTask);
    EXPECT_EQ(join.dialer->dials, relay ? 1 : 0);
    // Its direct path runs with or without a warm relay, awaiting the
    // streamer's first picture; its keyframe requests have their way out.
    const auto& colour = *session.colourStreamReceiver;
    EXPECT_TRUE(colour.directReceiver()->isReceiving());
    EXPECT_EQ(colour.directReceiver()->partialFrameTimeout(), 0.25);
    EXPECT_EQ(colour.route(), transport::ColourReceiverRoute::awaitingP2P);
    EXPECT_TRUE(colour.keyframeRequestPublisher());
    // One server entry must exist, or at() throws, and it must hold no URLs, as the reply names
    // none.
    EXPECT_TRUE(colour.directReceiver()->transport()->config().iceServers.at(0).urls.empty());
    // The statistics read the whole receiver: its label while it awaits the
    // direct path, no path metrics yet.
    const auto sample = sampleStatsTransport(join.model->session());
    EXPECT_EQ(sample.transport.carrierLabel, "quic_p2p_first_window");
    EXPECT_FALSE(sample.transport.pathMetrics);
    EXPECT_TRUE(sample.colourKeyframeRequests);
  }
}

// A failure has three texts with different readers: the message for the user, the detail in the
// playback statistics and the error in the trace event. After it the attempt must be fully undone,
// with no active ID, live receiver or connected room.
TEST(PlayerJoin, FailuresPublishTheirTextDetailAndEvent) {
  struct Case {
    const char* name;
    services::HttpOutcome connectReply;
    std::string password;
    std::string message;
    std::string detailPrefix;
    std::string eventError;
    std::size_t connectRequests;
  };
  auto missingToken = joinConnectReply();
  // The relay URL stays in the reply, so the session asks for a relay without giving the
  // credentials for it.
  missingToken.erase("relay_subscriber_token");
  // An empty message means that its exact text is not checked; an empty event error means that the
  // event must repeat the user's message. With a typed password the user still sees "Down" but the
  // trace gets a general text, so a reply cannot carry the password into the file. The watermark
  // refusal also contains the word "Viewer" and must not be taken for a refused role: it makes one
  // request, where the refused role makes two.
  const std::vector<Case> cases{
      {"service error", FakeHttpTransport::reply(500, R"({"error":"Down"})"), "", "Down", "Quick Connect HTTP 500",
       "Down", 1},
      {"no reply at all", FakeHttpTransport::failure(), "", "", "Room connection failed (libcurl 7)", "", 1},
      {"missing relay token", FakeHttpTransport::reply(200, missingToken.dump()), "",
       "This session requires relay subscriber credentials", "Room connection failed (", "", 1},
      {"typed password hides the text", FakeHttpTransport::reply(500, R"({"error":"Down"})"), "pw", "Down",
       "Quick Connect HTTP 500", "Room connection failed", 1},
      {"watermark refusal is not retried",
       FakeHttpTransport::reply(403, R"({"code":"WATERMARK_CONTRACT_REQUIRED","message":"Viewer watermarking is required for this session, but could not be confirmed."})"),
       "", "", "Room connection failed (", "", 1},
      {"role refused twice", FakeHttpTransport::reply(400, R"({"error":"Use 'streamer' to publish or 'viewer' to watch"})"),
       "", "Use 'streamer' to publish or 'viewer' to watch", "Quick Connect HTTP 400",
       "Use 'streamer' to publish or 'viewer' to watch", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinRig join;
    join.service = [&c](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
      if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":false})");
      if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
      return c.connectReply;
    };
    join.model->published().roomPassword.set(c.password);
    join.join();
    const auto& state = join.model->published();
    ASSERT_TRUE(state.errorMessage.value());
    if (!c.message.empty()) EXPECT_EQ(*state.errorMessage.value(), c.message);
    // The failed state carries the same text as the error message, so the two places where the
    // user may read it agree.
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::failed(*state.errorMessage.value()));
    ASSERT_TRUE(state.playbackStats.value().lastError);
    EXPECT_TRUE(state.playbackStats.value().lastError->starts_with(c.detailPrefix))
        << *state.playbackStats.value().lastError;
    const auto trace = join.trace();
    EXPECT_TRUE(trace.contains("connect_failed"));
    const auto eventError = c.eventError.empty() ? *state.errorMessage.value() : c.eventError;
    // Dumping the text as JSON gives it the quotes and escapes it has in the trace file: Down is
    // searched as "Down".
    EXPECT_TRUE(trace.contains(platform::Json(eventError).dump())) << trace;
    EXPECT_FALSE(state.isConnectingToStream.value());
    EXPECT_FALSE(join.model->session().state().connectionAttemptLifecycle.activeAttemptID);
    EXPECT_EQ(join.requests(isJoinConnect).size(), c.connectRequests);
    EXPECT_EQ(join.liveReceivers(), 0);
    EXPECT_EQ(join.connectedRooms(), 0);
  }
}

// The first request goes out as player, without an install ID. After the refusal one more is sent
// as viewer, this time with the ID. The failure table above covers a second refusal, which ends
// the join.
TEST(PlayerJoin, RefusedRoleIsRetriedOnceAsViewerWithTheInstallID) {
  JoinRig join;
  int connects = 0;
  join.service = [&connects](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":false})");
    if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
    // Refuses the first admission request and accepts the second; the counter lives outside the
    // function, so it lasts across requests.
    if (++connects == 1) return FakeHttpTransport::reply(400, R"({"error":"Only viewer roles may join"})");
    return FakeHttpTransport::reply(200, joinConnectReply().dump());
  };
  join.join();
  EXPECT_TRUE(join.joined());
  const auto requests = join.requests(isJoinConnect);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(platform::Json::parse(requests[0].body)["role"], "player");
  EXPECT_FALSE(platform::Json::parse(requests[0].body).contains("client_instance_id"));
  const auto second = platform::Json::parse(requests[1].body);
  EXPECT_EQ(second["role"], "viewer");
  EXPECT_EQ(second["client_instance_id"], join.model->persistentInstallID());
}

// Goes through one room in four attempts on the same rig: no password, still none, a wrong one and
// the right one. A challenge is a question to the user, so the state returns to disconnected, not
// failed, and the error message stays empty.
TEST(PlayerJoin, PasswordChallengesAskTheUserInsteadOfFailing) {
  JoinRig join;
  join.service = [](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":true,"displayName":"Stage"})");
    if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
    const auto body = platform::Json::parse(request.body);
    if (body.contains("password") && body["password"] == "right")
      return FakeHttpTransport::reply(200, joinConnectReply().dump());
    return FakeHttpTransport::reply(401, R"({"code":"INVALID_PASSWORD"})");
  };
  using Kind = services::ConnectionError::Kind;
  const auto& state = join.model->published();

  join.join();  // empty password: challenge, no admission request
  ASSERT_TRUE(state.roomPasswordChallenge.value());
  EXPECT_EQ(state.roomPasswordChallenge.value()->kind, Kind::passwordRequired);
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_FALSE(state.errorMessage.value());
  // The preview's hasPassword is enough to raise the challenge; an admission request without a
  // password would be refused anyway.
  EXPECT_TRUE(join.requests(isJoinConnect).empty());
  EXPECT_FALSE(join.trace().contains("connect_failed"));

  join.join();  // challenge still standing, password still empty: no preview either
  // The single preview is the one from the first attempt.
  EXPECT_EQ(join.requests(isJoinPreview).size(), 1U);

  join.model->published().roomPassword.set("wrong");
  join.join();
  ASSERT_TRUE(state.roomPasswordChallenge.value());
  EXPECT_EQ(state.roomPasswordChallenge.value()->kind, Kind::invalidPassword);
  // The wrong password is cleared, so the field is empty when the user is asked again.
  EXPECT_EQ(state.roomPassword.value(), "");
  EXPECT_EQ(join.model->roomPasswordErrorText(), "Wrong password. Try again.");

  std::vector<Kind> challenges;
  auto watch = join.model->published().roomPasswordChallenge.subscribe(
      [&](const std::optional<services::ConnectionError>& challenge) {
        if (challenge) challenges.push_back(challenge->kind);
      });
  // Drops what the subscription itself may have delivered: the challenge from the wrong password
  // is still standing at this point.
  challenges.clear();
  join.model->published().roomPassword.set("right");
  join.join();
  // From typing the right password to the end of the join one challenge is published, and it is
  // not a second invalidPassword: the earlier refusal must not be shown again.
  EXPECT_EQ(challenges, std::vector<Kind>{Kind::passwordRequired});
  EXPECT_TRUE(join.joined());
}

// A challenge belongs to the room it was raised for. If the user has typed another key by the time
// the answer arrives, asking for a password would point at the wrong room, so the join ends
// quietly.
TEST(PlayerJoin, PasswordRefusalAfterTheRoomKeyChangedLeavesTheChallenge) {
  JoinRig join;
  join.service = [&join](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    if (isJoinPreview(request)) {
      // Changes the key while the preview is being answered, after the join has read the old one.
      join.model->published().roomKey.set("another-room");
      return FakeHttpTransport::reply(200, R"({"hasPassword":true})");
    }
    return std::nullopt;
  };
  join.join();
  EXPECT_FALSE(join.model->published().roomPasswordChallenge.value());
  EXPECT_EQ(join.model->published().connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_FALSE(join.model->published().isConnectingToStream.value());
}

// The shown name is the display name when there is a usable one and the typed key otherwise:
// "qel-room-7" is replaced by "room-1", and so is the name missing after a failed preview. That
// failure does not stop the join.
TEST(PlayerJoin, WaitingForTheStreamerShowsTheRoomName) {
  for (const auto& [preview, shown] : std::vector<std::pair<std::string, std::string>>{
           {R"({"hasPassword":false,"displayName":"Stage"})", "Stage"},
           {R"({"hasPassword":false,"displayName":"qel-room-7"})", "room-1"},
           {"", "room-1"}}) {
    SCOPED_TRACE(shown);
    JoinRig join;
    // The first two probes report no session and the third does, so the join has to wait twice;
    // settle() jumps over the waits.
    int probes = 0;
    join.service = [&, preview](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
      if (isJoinPreview(request))
        return preview.empty() ? FakeHttpTransport::failure() : FakeHttpTransport::reply(200, preview);
      if (isJoinProbe(request)) return FakeHttpTransport::reply(200, ++probes < 3 ? R"({"hasSession":false})"
                                                                                 : R"({"hasSession":true})");
      return FakeHttpTransport::reply(200, joinConnectReply().dump());
    };
    // Keeps every published value, because the name is cleared again once the streamer is there
    // and the final value would not show it.
    std::vector<std::optional<std::string>> waiting;
    auto watch = join.model->published().waitingForStreamerRoom.subscribe(
        [&](const std::optional<std::string>& name) { waiting.push_back(name); });
    join.join();
    EXPECT_TRUE(std::ranges::find(waiting, std::optional<std::string>(shown)) != waiting.end());
    EXPECT_FALSE(join.model->published().waitingForStreamerRoom.value());
    EXPECT_TRUE(join.joined());
  }
}

// Where a join waits, and how the test holds it there.
enum class JoinHold : std::uint8_t { start, preview, probe, admission, repeatedAdmission, roomConnect };

// Each waiting point is tried twice: with a disconnect alone, and with a new connect() right after
// it. The old join may wake up later, but it must not publish, fail or leave a room or receiver
// behind, and it must not disturb the newer join.
TEST(PlayerJoin, StaleJoinAtEachWaitPublishesNothingAndLeavesNothingConnected) {
  struct Case {
    const char* name;
    JoinHold hold;
  };
  const std::vector<Case> cases{
      {"before it runs", JoinHold::start},       {"room preview", JoinHold::preview},
      {"live probe", JoinHold::probe},           {"admission", JoinHold::admission},
      {"repeated admission", JoinHold::repeatedAdmission}, {"room connect", JoinHold::roomConnect},
  };
  for (const auto& c : cases) {
    for (const bool rejoin : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rejoin ? ", then a newer join" : ", disconnect"));
      JoinRig join;
      // While true, the request chosen by the case gets no answer and the join stays there.
      bool holding = true;
      int connects = 0;
      join.service = [&](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
        if (isJoinPreview(request)) {
          if (holding && c.hold == JoinHold::preview) return std::nullopt;
          return FakeHttpTransport::reply(200, R"({"hasPassword":false})");
        }
        if (isJoinProbe(request)) {
          if (holding && c.hold == JoinHold::probe) return std::nullopt;
          return FakeHttpTransport::reply(200, R"({"hasSession":true})");
        }
        ++connects;
        if (holding && c.hold == JoinHold::admission) return std::nullopt;
        // The first admission is refused for its role, which makes the join ask again; the second
        // request is the one held.
        if (holding && c.hold == JoinHold::repeatedAdmission)
          return connects == 1 ? FakeHttpTransport::reply(400, R"({"error":"viewer only"})")
                               : std::optional<services::HttpOutcome>();
        return FakeHttpTransport::reply(200, joinConnectReply().dump());
      };
      int published = 0;
      int publishedAtInterrupt = -1;
      // The order counts. The hold is lifted first so the newer join gets its answers, the states
      // are cleared after the disconnect so that joined() judges the newer join alone, and the
      // change count is taken before connect() adds changes of its own.
      const auto interrupt = [&] {
        holding = false;
        join.model->disconnect();
        join.states.clear();
        publishedAtInterrupt = published;
        if (rejoin) join.model->connect();
      };
      if (c.hold == JoinHold::roomConnect)
        join.onRoomMade = [&] {
          // Posted, so the join gets its room back and moves on to connecting before the
          // interruption. The exchange lets this happen once; the newer join's room passes through
          // the same hook undisturbed.
          if (std::exchange(holding, false)) join.rig.loop->post(interrupt);
        };
      auto watch = join.model->objectWillChange().subscribe([&] { ++published; });
      join.model->connect();
      // connect() has returned but the loop has not run, so the join is interrupted before its
      // first step.
      if (c.hold == JoinHold::start) {
        interrupt();
      } else if (c.hold != JoinHold::roomConnect) {
        join.rig.loop->runUntilIdle();
        // Proves that the join is really waiting at this point; had it ended already, the
        // interruption would test nothing.
        ASSERT_TRUE(join.model->session().state().connectionTask);
        interrupt();
      }
      join.settle();
      join.rig.loop->runUntilIdle();
      const auto& state = join.model->published();
      if (rejoin) {
        EXPECT_TRUE(join.joined());
        EXPECT_EQ(join.liveReceivers(), 1);
        EXPECT_EQ(join.connectedRooms(), 1);
        // The session must hold the last room made, which belongs to the newer join, and not one
        // that the old join brought back.
        EXPECT_EQ(join.model->session().state().room, join.rooms.back());
        ASSERT_TRUE(join.model->session().state().quicRelayReceiver);
        EXPECT_EQ(join.model->session().state().quicRelayReceiver, join.receivers.back().lock());
      } else {
        // Not one change is published after the disconnect: a late answer to the old join is
        // dropped in silence.
        EXPECT_EQ(published, publishedAtInterrupt);
        EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
        EXPECT_FALSE(state.isConnectingToStream.value());
        EXPECT_FALSE(state.errorMessage.value());
        EXPECT_EQ(join.liveReceivers(), 0);
        EXPECT_EQ(join.connectedRooms(), 0);
        EXPECT_FALSE(join.model->session().state().connectionService);
        EXPECT_FALSE(join.model->session().state().quicRelayReceiver);
        EXPECT_FALSE(join.model->session().state().metadataRequestTask);
      }
      // Being interrupted is not a failure, so neither variant may leave a failure event in the
      // trace.
      EXPECT_FALSE(join.trace().contains("connect_failed"));
    }
  }
}

// The review's HTTP answered by the same scripted service: a held frame
// whose still verifies, then live video again.
TEST(PlayerJoin, AHeldReviewStillMutesProgrammeAudioAndHidesLiveVideoUntilTheResume) {
  constexpr const char* roomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
  constexpr const char* frameID = "9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e";
  // A small picture in one colour is enough: the test needs a real JPEG that decodes and whose
  // hash can be computed.
  auto picture = platform::Rgba8Image::create(16, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) picture->setPixel(x, y, {90, 160, 64, 255});
  }
  const auto jpeg = platform::image::encodeJpeg(*picture, 80).value();
  // The hash is taken from the very bytes served below, and the image's 16x8 is the encoded size,
  // so the still can be verified. The source's 3840x2160 describes the programme picture, not this
  // preview. The media time is a string of microseconds: 3723456789 is 1 h 2 min 3.456789 s.
  const platform::Json frame{
      {"id", frameID},
      {"reference",
       {{"streamId", "presenter-1"},
        {"streamStartTime", "2024-05-01T12:00:00Z"},
        {"sourceName", ""},
        {"mediaTimeUs", "3723456789"},
        {"rateNumerator", 30000},
        {"rateDenominator", 1001},
        {"sourceWidth", 3840},
        {"sourceHeight", 2160}}},
      {"image",
       {{"mimeType", "image/jpeg"},
        {"representation", "browser-srgb-preview"},
        {"sha256", conference::reviewSHA256Hex(jpeg)},
        {"width", 16},
        {"height", 8}}}};
  // Both are captured by reference and read for every snapshot, so changing them here changes the
  // next answer.
  bool held = true;
  int revision = 1;

  JoinRig join;
  join.service = [&](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    // Tested before the join's own requests, because the probe's predicate matches these URLs too.
    // Inside it the frame's path comes first, as it also contains "/session-review/"; what remains
    // is the snapshot.
    if (request.url.contains("/session-review/")) {
      if (request.url.contains("/frames/")) {
        return FakeHttpTransport::reply(200, std::string(jpeg.begin(), jpeg.end()), {{"Content-Type", "image/jpeg"}});
      }
      const platform::Json snapshot{{"version", 1},
                                    {"sessionId", "123e4567-e89b-12d3-a456-426614174000"},
                                    {"revision", std::to_string(revision)},
                                    {"canPresent", false},
                                    {"hasMoreNotes", false},
                                    {"presenterIdentity", "presenter-1"},
                                    {"presenterName", "Pat"},
                                    {"drawings", platform::Json::array()},
                                    {"notes", platform::Json::array()},
                                    {"frame", held ? frame : platform::Json(nullptr)}};
      return FakeHttpTransport::reply(200, snapshot.dump(), {{"Content-Type", "application/json"}});
    }
    if (isJoinPreview(request)) return FakeHttpTransport::reply(200, R"({"hasPassword":false,"displayName":"Stage"})");
    if (isJoinProbe(request)) return FakeHttpTransport::reply(200, R"({"hasSession":true})");
    if (isJoinConnect(request)) {
      auto reply = joinConnectReply();
      // The room ID is what gives the review its room to ask about.
      reply["room_id"] = roomID;
      return FakeHttpTransport::reply(200, reply.dump());
    }
    return std::nullopt;
  };
  join.join();
  ASSERT_TRUE(join.joined());
  join.rig.loop->runUntilIdle();
  auto& review = join.model->sessionReview();
  ASSERT_TRUE(review.isHoldingSharedFrame());
  // The still is present only after its bytes have been fetched and accepted; holding the frame
  // alone would not show that.
  ASSERT_TRUE(review.currentFrameImage.value());
  EXPECT_TRUE(join.model->published().isProgrammeAudioMutedForReview.value());
  EXPECT_FALSE(join.model->isShowingLiveProgramme());

  // The presenter lets go: the frame becomes null, under a higher revision so that the snapshot
  // counts as newer than the one already applied.
  held = false;
  revision = 2;
  // Changing the service's variables tells the model nothing; the refresh fetches the new
  // snapshot, and running the loop applies it.
  review.requestRefresh();
  join.rig.loop->runUntilIdle();
  EXPECT_FALSE(review.isHoldingSharedFrame());
  EXPECT_FALSE(join.model->published().isProgrammeAudioMutedForReview.value());
  EXPECT_TRUE(join.model->isShowingLiveProgramme());
}

}  // namespace
}  // namespace qel::app
