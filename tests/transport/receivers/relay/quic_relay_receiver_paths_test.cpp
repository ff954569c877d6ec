// The relay receiver against a hostile relay on v2 (many unfinished one-shot
// streams, resets, bad lengths), on network path changes, on the native
// core path (a fake adapter), and with the room's data channel.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/network/network_path_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "transport/receivers/relay/receiver_fixture.hpp"

namespace qel::transport::receivertest {
namespace {

using State = QUICRelayReceiverState;

// These tests need a real version 2 session. A refused or failed v2 attempt makes the receiver
// fall back to v1, so SetUp asserts the version; otherwise the stream tests could run on the wrong
// path.
class ReceiverHostileRelayTest : public ReceiverFixture {
 protected:
  void SetUp() override {
    make({.backend = QUICRelayReceiverBackend::networkFramework}, true);
    connectAndSettle();
    ASSERT_EQ(relay.last()->version, 2);
  }
};

TEST_F(ReceiverHostileRelayTest, UnfinishedOneShotStreamsAreBoundedAndNothingIsDropped) {
  // Far more streams than the receiver grants at once, each holding an
  // unfinished record: the relay runs out of stream credit.
  std::vector<std::shared_ptr<QuicStream>> opened;
  // The relay stops when no stream can be opened. The 300 tries only have to exceed the receiver's
  // limit; none of the streams is finished, so no credit returns while the loop runs.
  for (int i = 0; i < 300; ++i) {
    auto stream = relay.sendOneShot(Bytes(1000, 0x07), false);
    if (!stream) break;
    opened.push_back(stream);
  }
  loop.advance(50ms);
  EXPECT_EQ(opened.size(), 128u);
  // An unfinished one-shot record is not handed on: 1000 bytes have arrived on each stream, but
  // the receiver waits for the end of the stream.
  EXPECT_TRUE(raw.empty());
  // Finished, every one is delivered and its credit comes back.
  for (auto& stream : opened) stream->send({}, true, ignore);
  loop.advance(50ms);
  EXPECT_EQ(raw.size(), 128u);
  // A non-null stream is the proof that credit came back, because the loop above ended up with all
  // 128 places taken.
  EXPECT_NE(relay.sendOneShot(videoRecord(1, true)), nullptr);
  loop.advance(50ms);
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{1});
}

TEST_F(ReceiverHostileRelayTest, OneShotBytesPastTheBudgetWaitForTheOldestToFinish) {
  // Five one-shot records of 16 MiB in parallel: past 64 MiB unfinished,
  // only the oldest is read on; flow control holds the others back.
  const std::size_t big = 16u << 20;
  std::vector<std::shared_ptr<QuicStream>> streams;
  Bytes record(big, 0x07);
  // Together the five make 80 MiB, 16 MiB more than the budget. Each is sent with its end, so any
  // stall comes from the receiver's reading and not from an unfinished sender.
  for (int i = 0; i < 5; ++i) streams.push_back(relay.sendOneShot(record, true));
  // Virtual time, long enough for the records held back to be read one after another. If reading
  // did not resume when the oldest finished, fewer than five would arrive.
  loop.advance(30s);
  EXPECT_EQ(raw.size(), 5u);
  EXPECT_EQ(receiver->bytesReceived(), 5 * big + 1 - 1);
}

// Each kind of damage goes on its own stream, next to good traffic on the same connection. The
// connection has to stay up, and later records must still be taken.
TEST_F(ReceiverHostileRelayTest, ResetsAndBadLengthsEndOnlyTheirStream) {
  auto reset = relay.sendOneShot(Bytes(10, 0x02), false);
  loop.advance(10ms);
  reset->reset(7);
  // This is 26 bytes more than 16 MiB. The previous test delivers records of exactly 16 MiB, so
  // the receiver's limit lies between the two sizes.
  relay.sendOneShot(Bytes(16'777'242, 0x07), true);  // oversize
  // This has to go before the zero length below: that length ends the persistent stream, and a
  // record queued after it would not be read.
  relay.sendPersistent(videoRecord(1, true));
  relay.sendPersistentRaw({0, 0, 0, 0});  // length 0: the persistent stream ends
  loop.advance(500ms);
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{1});
  // Of the reset stream, the oversize record and the keyframe, just one got through to the raw
  // records.
  EXPECT_EQ(raw.size(), 1u);
  EXPECT_EQ(receiver->state(), State::connected);
  // Frame 2 is not a keyframe, so its delivery shows two things: datagrams still work after the
  // persistent stream has ended, and the video order was not reset by the damage. The empty
  // datagram after it adds no frame.
  relay.sendDatagram(videoRecord(2, false));
  relay.sendDatagram({});
  loop.advance(20ms);
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{1, 2}));
}

// --- path changes -------------------------------------------------------------------------

class FakePathSource final : public platform::NetworkPathSource {
 public:
  // The monitor creates and owns the source, so the test cannot hold it directly. The callback
  // hands out a raw pointer once the source is started.
  explicit FakePathSource(std::function<void(FakePathSource*)> started) : started_(std::move(started)) {}
  void start(platform::RunLoop&, UpdateHandler handler) override {
    // Stored before the callback runs, so that a report made from inside the callback would
    // already reach the monitor.
    handler_ = std::move(handler);
    started_(this);
  }
  // After this a report does nothing, because report() checks the handler first.
  void cancel() override { handler_ = nullptr; }
  // The status and the interface type are the same in every report, even for a name like wlan0.
  // Two reports differ in the interface name alone, so that is what the path change tests rely on.
  void report(const std::string& interface) {
    platform::NetworkPath path;
    path.status = platform::NetworkPathStatus::satisfied;
    path.availableInterfaces.push_back({interface, platform::NetworkInterfaceType::wiredEthernet});
    if (handler_) handler_(path);
  }

 private:
  std::function<void(FakePathSource*)> started_;
  UpdateHandler handler_;
};

class ReceiverPathChangeTest : public ReceiverFixture {
 protected:
  void SetUp() override {
    QUICRelayReceiverServices services;
    // The monitor runs on the fixture's virtual loop with a debounce of 0.5 s, the same length
    // changePath() advances. Change both together, or the change is not yet noticed when
    // changePath() returns.
    services.makePathMonitor = [this] {
      return std::make_unique<NetworkPathMonitor>(0.5, loop, [this] {
        return std::make_unique<FakePathSource>([this](FakePathSource* source) { source_ = source; });
      });
    };
    make({.backend = QUICRelayReceiverBackend::networkFramework}, true, std::move(services));
  }
  // Needs a baseline report first: the first path a monitor hears of is a starting point and
  // causes no redial.
  void changePath(const std::string& interface) {
    source_->report(interface);
    loop.advance(500ms);  // the monitor's debounce
  }
  // Not owned. It is set when a monitor starts its source, so it is null until the receiver
  // connects and valid only as long as that monitor lives.
  FakePathSource* source_ = nullptr;
};

TEST_F(ReceiverPathChangeTest, RedialsAfterTheBackoffOrAtOnceWhenHealthy) {
  relay.replies[2] = 0x00;  // v2 refused: the receiver falls back to v1
  connectAndSettle();
  ASSERT_NE(source_, nullptr);
  source_->report("eth0");  // the baseline
  loop.runUntilIdle();
  ASSERT_EQ(relay.last()->version, 1);
  const auto dials = dialer->dials.size();
  // Soon after connecting: the backoff's first delay (1 s, no jitter here).
  changePath("eth1");
  // The delay counts from the end of the debounce: at 0.9 s nothing has been dialled, and at 1.1 s
  // the 1 s delay has passed.
  loop.advance(900ms);
  EXPECT_EQ(dialer->dials.size(), dials);
  loop.advance(200ms);
  // A path change dials v2 first again (refused here, so v1 follows).
  EXPECT_EQ(dialer->dials.size(), dials + 2);
  // The last two sessions are the refused v2 attempt and the v1 session that replaced it, in that
  // order.
  EXPECT_EQ(relay.sessions[relay.sessions.size() - 2]->version, 2);
  loop.advance(100ms);
  EXPECT_EQ(receiver->state(), State::connected);
  EXPECT_EQ(relay.last()->version, 1);

  // Media flowing for 30 s makes the connection healthy: at once.
  for (std::uint32_t id = 1; id <= 31; ++id) {
    relay.sendV1(videoRecord(id, id == 1));
    loop.advance(1s);
  }
  const auto before = dialer->dials.size();
  changePath("eth2");
  loop.runUntilIdle();
  // One dial and not two: virtual time is not advanced here, so v2's refusal has not come back yet
  // and the v1 dial has not followed.
  EXPECT_EQ(dialer->dials.size(), before + 1);
  // Counted per path change and not per dial: the first change alone made two dials.
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::pathChange), 2);
}

TEST_F(ReceiverPathChangeTest, AFailedReceiverIsRedialledByAPathChange) {
  // With both versions refused there is nothing left to fall back to, and the receiver ends in the
  // failed state.
  relay.replies[2] = 0x00;
  relay.replies[1] = 0x00;
  connectAndSettle();
  EXPECT_EQ(receiver->state(), State::failed);
  // The path monitor has to outlive the failure, since this report and the next one still go
  // through it.
  source_->report("eth0");
  loop.runUntilIdle();
  relay.replies.clear();
  changePath("wlan0");
  // Covers the 1 s backoff and the handshake after it.
  loop.advance(2s);
  EXPECT_EQ(receiver->state(), State::connected);
}

// --- native core path ------------------------------------------------------------------------

class FakeAdapter final : public NativeTransportCoreAdapter {
 public:
  NativeTransportRole role() const override { return NativeTransportRole::receiver; }
  NativeTransportMode mode() const override { return NativeTransportMode::relayReceiver; }
  NativeTransportWinner currentWinner() const override { return NativeTransportWinner::relay; }
  std::optional<std::string> fallbackReason() const override { return std::nullopt; }
  std::optional<std::string> diagnosticsJSON() const override { return std::nullopt; }
  NativeTransportStats stats() const override { return {}; }
  StateHandler onStateChange() const override { return state; }
  void setOnStateChange(StateHandler handler) override { state = std::move(handler); }
  EventHandler onEvent() const override { return event; }
  void setOnEvent(EventHandler handler) override { event = std::move(handler); }
  SignalingHandler onSignalingOutbound() const override { return {}; }
  void setOnSignalingOutbound(SignalingHandler) override {}
  // The options are recorded before the result is chosen, so connects counts attempts and not
  // successes.
  Result connect(const NativeTransportConnectOptions& options) override {
    connects.push_back(options);
    if (refuseConnect) return std::unexpected(NativeTransportCoreError::busy());
    return {};
  }
  void disconnect() override { ++disconnects; }
  Result sendVideo(Bytes, std::uint64_t, std::uint32_t) override { return {}; }
  Result sendAudio(Bytes, std::uint64_t, std::uint32_t) override { return {}; }
  // The one send that is recorded, because the receiver's reverse records leave through it. The
  // other sends accept their data and forget it.
  Result sendRawRelayPacket(Bytes data) override {
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  Result sendMetadata(Bytes, std::uint64_t) override { return {}; }
  Result sendColor(Bytes, std::uint64_t) override { return {}; }
  Result sendTimecode(Bytes, std::uint64_t) override { return {}; }
  Result sendControl(Bytes) override { return {}; }
  Result handleSignalingInbound(Bytes) override { return {}; }
  Result emitSignalingOutbound(Bytes) override { return {}; }

  void report(NativeTransportState s, std::optional<std::string> reason = std::nullopt) {
    if (state) state(s, NativeTransportMode::relayReceiver, reason);
  }
  // The event type is video whatever the record's first byte says.
  void deliver(const receivertest::Bytes& record) {
    if (event) event({NativeTransportEventType::video, core::makeSharedBytes(record)});
  }

  // Both handlers belong to the receiver and can be empty once it lets go of the core, so report()
  // and deliver() check them.
  StateHandler state;
  EventHandler event;
  std::vector<NativeTransportConnectOptions> connects;
  std::vector<receivertest::Bytes> sent;
  int disconnects = 0;
  bool refuseConnect = false;
};

class ReceiverNativeTest : public ReceiverFixture {
 protected:
  void SetUp() override {
    QUICRelayReceiverServices services;
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
    // Every request for an adapter returns the same fake. Its connects therefore add up over
    // restarts, and the test can still look at it after the receiver has dropped it.
    services.makeNativeAdapter = [this](NativeRelayQueuePolicy) { return adapter; };
    make({.backend = QUICRelayReceiverBackend::automatic, .programmeFeedback = true}, true, std::move(services));
  }
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
};

TEST_F(ReceiverNativeTest, MirrorsTheCoreAndTakesItsRecords) {
  receiver->connect("https://relay.example:443", "token-1", "room-1");
  ASSERT_EQ(adapter->connects.size(), 1u);
  // The same host and port the platform path would dial, under a scheme
  // without a default port.
  EXPECT_EQ(adapter->connects[0].relayURL, "quic://relay.example:443");
  EXPECT_EQ(adapter->connects[0].preferredMode, NativeTransportMode::relayReceiver);
  EXPECT_EQ(adapter->connects[0].queueCapacity, 1024);
  adapter->report(NativeTransportState::authenticating);
  adapter->report(NativeTransportState::connected);
  loop.runUntilIdle();
  EXPECT_EQ(states, (std::vector<State>{State::connecting, State::authenticating, State::connected}));
  // The carrier name tells that the core carries the media and not one of the platform paths.
  EXPECT_EQ(receiver->transportCarrier(), std::string(kNativeReceiverCarrier));
  adapter->deliver(videoRecord(4, true));
  loop.runUntilIdle();
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(receiver->sendReverseRecord(Bytes{0x05, 1}, true));
  EXPECT_FALSE(receiver->sendReverseRecord({}, true));
  // The empty record was refused before it reached the core. Motion input keeps its type 0x05
  // here, while the platform's v2 path relabels it to 0x07.
  EXPECT_EQ(adapter->sent, std::vector<Bytes>{(Bytes{0x05, 1})});

  // The core lost the connection and reconnects by itself.
  adapter->report(NativeTransportState::connecting, "relay went away");
  loop.runUntilIdle();
  EXPECT_EQ(receiver->state(), State::reconnecting);
  // The viewer sees the receiver's own wording, not the core's reason text.
  EXPECT_EQ(failures.back().message, "The media relay closed the subscription.");
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::streamClosed), 1);

  // A refreshed token restarts the core.
  receiver->updateSubscriberToken("token-1");
  loop.runUntilIdle();
  EXPECT_EQ(adapter->connects.size(), 1u);
  receiver->updateSubscriberToken("token-2");
  loop.runUntilIdle();
  ASSERT_EQ(adapter->connects.size(), 2u);
  EXPECT_EQ(adapter->connects[1].token, "token-2");
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::tokenRefresh), 1);
}

TEST_F(ReceiverNativeTest, OwnersRequestsWaitForTheReceiversRetryAndAKeyframeEndsIt) {
  receiver->connect("https://relay.example:443", "token-1", "room-1");
  adapter->report(NativeTransportState::connected);
  loop.runUntilIdle();
  const Bytes request{0x06, 0x0A, 0x00};
  const auto counts =
      ownerRequestsAgainstTheRetry([&] { return static_cast<std::size_t>(std::ranges::count(adapter->sent, request)); },
                                   [this](const Bytes& record) { adapter->deliver(record); });
  // The same counts as in the test of the ordered stream, so the retry rules must stay equal on
  // both paths.
  EXPECT_EQ(counts, (std::vector<RequestCounts>{{1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {3, 3}}));
}

TEST_F(ReceiverNativeTest, FallsBackToRelayV1WhenTheCoreFails) {
  receiver->connect("https://127.0.0.1:4443", "viewer-token", "room-1");
  adapter->report(NativeTransportState::failed, "core gave up");
  loop.advance(100ms);
  EXPECT_EQ(failures.front().message, "The native media relay connection failed.");
  EXPECT_EQ(failures.front().technicalDetail, "core gave up");
  // With its handler gone, a late report from the abandoned core can no longer disturb the v1
  // connection.
  EXPECT_EQ(adapter->state, nullptr);
  ASSERT_FALSE(relay.sessions.empty());
  EXPECT_EQ(relay.last()->version, 1);
  EXPECT_EQ(receiver->state(), State::connected);
  // A token refresh after the fallback leaves the core alone.
  receiver->updateSubscriberToken("another");
  loop.runUntilIdle();
  EXPECT_EQ(adapter->connects.size(), 1u);
}

// --- room data --------------------------------------------------------------------------------

TEST_F(ReceiverFixture, RoomDescriptionsOnlyFromTheServiceAssignedStreamer) {
  make();
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  service->createRoom("review");
  // The grant is registered before the room connects with its token. The role is given to every
  // participant in the same way; selfUpdate decides whether the participant could have changed it.
  const auto grant = [&](const std::string& identity, const std::string& role, bool selfUpdate) {
    platform::room::ParticipantPermissions permissions;
    permissions.canUpdateMetadata = selfUpdate;
    permissions.canPublishData = true;
    service->registerGrant("t-" + identity, {"review", identity, identity, {{"qel.role", role}}, permissions});
    auto room = platform::room::Room::create(link, &loop);
    room->connect(platform::room::LoopbackRoom::kUrl, "t-" + identity, {false, 3}, [](auto) {});
    loop.runUntilIdle();
    return room;
  };
  auto viewer = grant("viewer", "viewer", false);
  viewer->addDelegate(receiver->roomDelegate());
  // Same role as the real streamer below, so the permission is the only thing that can get its
  // description refused.
  auto impostor = grant("impostor", "streamer", true);  // could have written its own role
  auto streamer = grant("streamer", "streamer", false);
  const auto publish = [&](const std::shared_ptr<platform::room::Room>& room, const std::string& json) {
    room->localParticipant()->publishData(Bytes(json.begin(), json.end()), {"editorial/metadata", true, {}},
                                          [](auto) {});
    loop.runUntilIdle();
  };
  publish(impostor, metadataJson("stream-x", 1));
  EXPECT_TRUE(metadata.empty());
  publish(streamer, metadataJson("stream-a", 1));
  publish(streamer, metadataJson("stream-a", 1));  // the same copy again
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].streamId, "stream-a");
}

TEST_F(ReceiverFixture, MetadataRequestsFollowTheDelaysUntilADescriptionArrives) {
  make({.backend = QUICRelayReceiverBackend::orderedStream});
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  service->createRoom("review");
  platform::room::ParticipantPermissions permissions;
  // The viewer's requests travel as room data, so it needs the right to publish.
  permissions.canPublishData = true;
  service->registerGrant("t-viewer", {"review", "viewer", "viewer", {}, permissions});
  service->registerGrant("t-streamer", {"review", "streamer", "streamer", {{"qel.role", "streamer"}}, permissions});
  auto viewer = platform::room::Room::create(link, &loop);
  viewer->connect(platform::room::LoopbackRoom::kUrl, "t-viewer", {false, 3}, [](auto) {});
  auto streamer = platform::room::Room::create(link, &loop);
  streamer->connect(platform::room::LoopbackRoom::kUrl, "t-streamer", {false, 3}, [](auto) {});
  loop.runUntilIdle();
  struct Counter final : platform::room::RoomDelegate {
    std::vector<platform::Duration> at;
    const platform::Clocks* clocks = nullptr;
    void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                            std::span<const std::uint8_t>, const std::string& topic) override {
      // Taken on the streamer's side, so a time is noted only for a request that was really
      // delivered.
      if (topic == "qel/control") at.push_back(clocks->monotonicNow().time_since_epoch());
    }
  };
  auto counter = std::make_shared<Counter>();
  counter->clocks = &loop.clocks();
  streamer->addDelegate(counter);
  const auto start = loop.clocks().monotonicNow().time_since_epoch();
  auto task = receiver->requestStreamMetadataUntilReceived(viewer, "qel/control", "qel-native-player",
                                                           {0.5, 1.0, 2.0, 4.0, 8.0});
  // Runs 4.5 s past the last expected request, so a sixth one or a restarted list would show up.
  loop.advance(20s);
  std::vector<double> seconds;
  for (const auto at : counter->at) seconds.push_back(std::chrono::duration<double>(at - start).count());
  // The delays are gaps between requests and add up: 0.5, then 0.5 + 1 = 1.5, then 3.5, 7.5 and
  // 15.5. Exact comparison works because time is virtual and these values have exact binary forms.
  EXPECT_EQ(seconds, (std::vector<double>{0.5, 1.5, 3.5, 7.5, 15.5}));

  // With a description held, no request goes out.
  connectAndSettle();
  // The description comes over the relay and not through the room, and it still stops the requests
  // sent to the room.
  relay.sendV1(sidebandRecord(1, metadataJson("stream-a", 1)));
  loop.advance(20ms);
  ASSERT_TRUE(receiver->hasStreamMetadata());
  counter->at.clear();
  auto again = receiver->requestStreamMetadataUntilReceived(viewer, "qel/control", "qel-native-player", {0.5, 1.0});
  // Both delays would have passed after 1.5 s.
  loop.advance(5s);
  EXPECT_TRUE(counter->at.empty());
}

}  // namespace
}  // namespace qel::transport::receivertest
