// The platform path on virtual time against the scripted relay: each
// version's exchange and carriers, fallback, rejection, reconnection with
// backoff, token refresh and path changes, and the faults mended on the way.
#include <gtest/gtest.h>

#include "relay_transport_fixture.hpp"

namespace qel::transport::testing {
namespace {

Bytes payload(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

struct VersionCase {
  const char* name;
  std::map<std::string, std::string> switches;
  std::uint8_t version;
  const char* carrier;
  std::uint64_t videoBytesOnWire;  // the 1025-byte record, prefixed or not
};

class PlatformVersionTest : public RelayTransportTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(PlatformVersionTest, AuthenticatesAndCarriesEveryKindOfRecord) {
  const VersionCase& c = GetParam();
  environment.insert(c.switches.begin(), c.switches.end());
  make();
  connect();
  driveTo(QUICRelayState::connected);

  EXPECT_EQ(dialer->lastHost, "relay.example");
  EXPECT_EQ(dialer->lastPort, 5001);  // the URL's port plus one
  ASSERT_EQ(relay.requests.size(), 1u);
  EXPECT_EQ(relay.requests[0].version, c.version);
  EXPECT_EQ(relay.requests[0].token, "pub-token");
  EXPECT_EQ(relay.requests[0].room, "room1");
  EXPECT_EQ(transport->carrierLabel(), c.carrier);
  EXPECT_EQ(dialer->settingsSeen.back().idleTimeout, std::chrono::seconds(120));

  const Bytes frame = payload(1000);
  transport->sendVideoFrame(frame, true, 90000, 7);
  EXPECT_EQ(transport->bytesSent(), c.videoBytesOnWire);
  EXPECT_TRUE(transport->sendSideband(0x01, Bytes{'{', '}'}));
  transport->sendAudioFrame(Bytes{9, 9, 9}, 1234, 5);
  EXPECT_TRUE(transport->sendRawFrame(Bytes{0x03, 1, 2}));
  EXPECT_EQ(transport->framesSent(), 4u);
  const std::size_t expected = 4 + (c.version == 1 ? 20 : 0);  // the warm-up first
  loop.driveUntil([&] { return transport->pendingSends() == 0 && relay.records.size() >= expected; });

  Bytes video{0x01, 0, 0, 0, 7, 0, 0, 0, 1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x5F, 0x90, 0, 0, 0x03, 0xE8};
  video.insert(video.end(), frame.begin(), frame.end());
  EXPECT_EQ(relay.recordsOfType(0x01), std::vector<Bytes>{video});
  EXPECT_EQ(relay.recordsOfType(0x04), std::vector<Bytes>{(Bytes{0x04, 0x01, '{', '}'})});
  EXPECT_EQ(relay.recordsOfType(0x03), std::vector<Bytes>{(Bytes{0x03, 1, 2})});
  ASSERT_EQ(relay.recordsOfType(0x02).size(), 1u);
  EXPECT_EQ(relay.recordsOfType(0x02)[0].size(), 18u + 3);
  // Only version 1 warms the path up, with twenty 1200-byte padding records.
  const auto padding = relay.recordsOfType(0x05);
  EXPECT_EQ(padding.size(), c.version == 1 ? 20u : 0u);
  for (const auto& record : padding)
    EXPECT_EQ(record, [] {
      Bytes expected(1200, 0);
      expected[0] = 0x05;
      return expected;
    }());
  EXPECT_EQ(transport->pendingSendBytes(), 0u);
  EXPECT_EQ(reconnected, 0);
}

// The relay's acknowledgement, not QUIC's taking of the record, says it
// arrived: a sender that stops once nothing is unacknowledged loses no
// record whose first packet was lost.
TEST_P(PlatformVersionTest, ARecordWhosePacketIsLostStaysUnacknowledgedUntilItsResendArrives) {
  const VersionCase& c = GetParam();
  environment.insert(c.switches.begin(), c.switches.end());
  make();
  connect();
  driveTo(QUICRelayState::connected);
  loop.driveUntil([&] { return transport->unacknowledgedBytes() == 0u; });
  const std::size_t before = relay.records.size();

  auto& toRelay = dialer->pairs.back()->toServer();
  toRelay.setBlackhole(true);
  const Bytes record{0x04, 0x01, '{', '}'};
  EXPECT_TRUE(transport->sendRawPacket(record));
  loop.runUntilIdle();
  EXPECT_EQ(transport->pendingSends(), 0);  // QUIC took it
  // Its packet and the resends of the next second are lost.
  loop.advance(1s);
  EXPECT_GE(transport->unacknowledgedBytes().value_or(0), record.size());
  EXPECT_EQ(relay.records.size(), before);

  toRelay.setBlackhole(false);
  loop.driveUntil([&] { return transport->unacknowledgedBytes() == 0u; });
  EXPECT_EQ(relay.recordsOfType(0x04), std::vector<Bytes>{record});
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PlatformVersionTest,
    ::testing::Values(
        VersionCase{"v1", {}, 1, "quic_relay_v1_persistent_stream", 1029},
        // Version 3 alone still means version 1.
        VersionCase{"v3Alone", {{"QEL_NATIVE_RELAY_V3", "1"}}, 1, "quic_relay_v1_persistent_stream", 1029},
        VersionCase{"v2", {{"QEL_NATIVE_RELAY_V2", "yes"}}, 2, "quic_relay_v2_one_shot_stream", 1025},
        VersionCase{"v3",
                    {{"QEL_NATIVE_RELAY_V2", "1"}, {"QEL_NATIVE_RELAY_V3", "1"}},
                    3,
                    "quic_relay_v3_persistent_stream",
                    1029},
        VersionCase{"v2Off", {{"QEL_NATIVE_RELAY_V2", "OFF"}}, 1, "quic_relay_v1_persistent_stream", 1029}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTransportTest, VersionOneIsConnectedOnlyWhenTheWarmUpHasHadItsTime) {
  make();
  connect();
  loop.driveUntil([&] { return relay.recordsOfType(0x05).size() == 20; });
  EXPECT_EQ(transport->state(), QUICRelayState::authenticating);
  transport->sendVideoFrame(payload(10), false, 0, 1);  // dropped: not connected yet
  loop.advance(150ms);
  EXPECT_EQ(transport->state(), QUICRelayState::connected);
  EXPECT_TRUE(logged("QUIC relay warmup complete, connection ready"));
}

TEST_F(RelayTransportTest, FallsBackFromThreeToTwoToOne) {
  environment["QEL_NATIVE_RELAY_V2"] = "1";
  environment["QEL_NATIVE_RELAY_V3"] = "1";
  relay.replies[3] = 0x00;
  relay.replies[2] = 0xFF;
  make();
  connect();
  driveTo(QUICRelayState::connected);
  ASSERT_EQ(relay.requests.size(), 3u);
  EXPECT_EQ(relay.requests[0].version, 3);
  EXPECT_EQ(relay.requests[1].version, 2);
  EXPECT_EQ(relay.requests[2].version, 1);
  EXPECT_TRUE(logged("Falling back to QUIC relay publisher v2: v3 auth rejected"));
  EXPECT_TRUE(logged("Falling back to QUIC relay publisher v1: v2 auth rejected"));
  EXPECT_EQ(transport->carrierLabel(), "quic_relay_v1_persistent_stream");
  // Each attempt's connection went when the next began.
  EXPECT_NE(relay.sessions[0]->connection->state(), platform::quic::QuicConnectionState::ready);
  EXPECT_NE(relay.sessions[1]->connection->state(), platform::quic::QuicConnectionState::ready);
}

// A fallback holds for the session's retries; a restart or a new session
// tries the highest version allowed again.
TEST_F(RelayTransportTest, AFallbackLastsUntilTheSessionRestarts) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::uint8_t version;
  };
  const std::vector<Case> cases{
      {"lost connection", [this] { relay.closeAll(); }, 1},
      {"refreshed token", [this] { transport->updatePublisherToken("fresh-token"); }, 3},
      {"new session",
       [this] {
         transport->disconnect();
         connect();
       },
       3},
  };
  environment["QEL_NATIVE_RELAY_V2"] = "1";
  environment["QEL_NATIVE_RELAY_V3"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.replies = {{3, 0x00}, {2, 0x00}};
    make();
    connect();
    driveTo(QUICRelayState::connected);
    ASSERT_EQ(relay.requests.back().version, 1);
    relay.replies.clear();  // every version is taken from now on
    const std::size_t before = relay.requests.size();
    c.act();
    loop.driveUntil([&] { return relay.requests.size() > before && transport->state() == QUICRelayState::connected; });
    EXPECT_EQ(relay.requests.back().version, c.version);
    transport->disconnect();
    loop.runUntilIdle();
  }
}

TEST_F(RelayTransportTest, AnUnansweredVersionTimesOutAfterTwoSecondsAndFallsBack) {
  environment["QEL_NATIVE_RELAY_V2"] = "1";
  environment["QEL_NATIVE_RELAY_V3"] = "1";
  relay.replies[3] = std::nullopt;
  relay.replies[2] = std::nullopt;
  make();
  connect();
  loop.advance(1900ms);
  EXPECT_EQ(relay.requests.size(), 1u);
  loop.advance(200ms);
  EXPECT_TRUE(logged("QUIC relay v3 connection timed out after 2.0s"));
  EXPECT_EQ(relay.requests.size(), 2u);
  loop.advance(2000ms);
  EXPECT_TRUE(logged("QUIC relay v2 connection timed out after 2.0s"));
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(relay.requests.back().version, 1);
}

// A refused version-1 publisher stays failed: the relay closing the refused
// connection afterwards must not set off a reconnect with the same token.
TEST_F(RelayTransportTest, VersionOneRejectionFailsWithoutReconnecting) {
  relay.replies[1] = 0x02;
  make();
  connect();
  driveTo(QUICRelayState::failed);
  EXPECT_TRUE(logged("QUIC relay auth rejected (v1)"));
  relay.closeAll("auth rejected");
  loop.advance(60s);
  EXPECT_EQ(transport->state(), QUICRelayState::failed);
  EXPECT_EQ(dialer->dials, 1u);
  EXPECT_EQ(relay.sessions[0]->connection->state(), platform::quic::QuicConnectionState::failed);
}

// A length field holds 65,535 bytes: a longer token or room name fails the
// attempt at once on every version, before anything is dialled.
TEST_F(RelayTransportTest, ATokenOrRoomTooLongForTheRequestFailsAtOnce) {
  const std::string tooLong(65536, 't');
  for (const auto& [token, room] : {std::pair{tooLong, std::string("room")}, std::pair{std::string("t"), tooLong}}) {
    for (const bool v3 : {false, true}) {
      environment["QEL_NATIVE_RELAY_V2"] = v3 ? "1" : "0";
      environment["QEL_NATIVE_RELAY_V3"] = v3 ? "1" : "0";
      make();
      connect(token, room);
      loop.advance(30s);
      EXPECT_EQ(transport->state(), QUICRelayState::failed);
      EXPECT_EQ(dialer->dials, 0u);
      transport->disconnect();
      loop.runUntilIdle();
    }
  }
  EXPECT_TRUE(logged("QUIC relay auth request cannot be built: invalid token length"));
  EXPECT_TRUE(logged("QUIC relay auth request cannot be built: invalid room name length"));
  // The longest that fits is sent whole.
  make();
  connect(std::string(65535, 't'), "room");
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(relay.requests.back().token.size(), 65535u);
}

TEST_F(RelayTransportTest, RelayUrlsAndTheirPorts) {
  make();
  const std::pair<const char*, std::uint16_t> valid[] = {
      {"https://relay.example", 4444}, {"https://relay.example:443", 444}, {"quic://[::1]:7000", 7001}};
  for (const auto& [url, port] : valid) {
    transport->connect(url, "pub-token", "room1");
    driveTo(QUICRelayState::connected);
    EXPECT_EQ(dialer->lastPort, port) << url;
    transport->disconnect();
  }
  EXPECT_EQ(dialer->lastHost, "::1");
  for (const char* url : {"relay.example", "https://", "https://relay.example:65535", "https://relay example"}) {
    transport->connect(url, "pub-token", "room1");
    EXPECT_EQ(transport->state(), QUICRelayState::failed) << url;
    EXPECT_TRUE(logged(std::string("Invalid relay URL: ") + url));
  }
}

TEST_F(RelayTransportTest, ConnectWhileBusyChangesNothing) {
  make();
  connect();
  const std::size_t before = states.size();
  connect("other", "other");
  EXPECT_TRUE(logged("Already connected or connecting"));
  EXPECT_EQ(states.size(), before);
  driveTo(QUICRelayState::connected);
  connect("other", "other");
  EXPECT_EQ(relay.requests.size(), 1u);
  transport->reconnect();  // ignored while connected
  loop.runUntilIdle();
  EXPECT_EQ(dialer->dials, 1u);
}

// A connection the relay closes is retried after about 1, 2 and 4 s; a
// `connected` in between starts the count again, and reaching it again
// within the session is announced.
TEST_F(RelayTransportTest, ReconnectsWithBackoffAndGivesUpAfterThreeAttempts) {
  make();
  connect();
  driveTo(QUICRelayState::connected);
  relay.closeAll();
  driveTo(QUICRelayState::reconnecting);
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 1/3 in 1.00s (failure streak 1)"));
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(reconnected, 1);
  EXPECT_EQ(dialer->dials, 2u);

  dialer->refuse = "no route";
  relay.closeAll();
  driveTo(QUICRelayState::reconnecting);
  // The streak stands (the connection did not last 30 s): 2 s, then 4, then 8.
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 1/3 in 2.00s (failure streak 2)"));
  driveTo(QUICRelayState::failed);
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 2/3 in 4.00s (failure streak 3)"));
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 3/3 in 8.00s (failure streak 4)"));
  EXPECT_TRUE(logged("QUIC relay exhausted 3 reconnect attempts, giving up"));
  EXPECT_EQ(dialer->dials, 5u);
  loop.advance(60s);
  EXPECT_EQ(dialer->dials, 5u);
}

// A backoff given in the options spaces the attempts in place of the
// relay's own, so an owner can give up a lost relay sooner.
class ShortBackoffRelayTransportTest : public RelayTransportTest {
 protected:
  void customise(QUICRelayTransportOptions& options) override {
    options.backoff = {.baseDelay = 0.1, .multiplier = 1, .maxDelay = 0.1, .jitterRatio = 0.25, .healthyUptime = 30};
  }
};

TEST_F(ShortBackoffRelayTransportTest, TheOptionsBackoffSpacesTheAttempts) {
  make();
  connect();
  driveTo(QUICRelayState::connected);
  const auto lost = loop.clocks().monotonicNow();
  dialer->refuse = "no route";
  relay.closeAll();
  driveTo(QUICRelayState::failed);
  for (const char* line : {"QUIC relay reconnect attempt 1/3 in 0.10s (failure streak 1)",
                           "QUIC relay reconnect attempt 2/3 in 0.10s (failure streak 2)",
                           "QUIC relay reconnect attempt 3/3 in 0.10s (failure streak 3)",
                           "QUIC relay exhausted 3 reconnect attempts, giving up"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_LT(loop.clocks().monotonicNow() - lost, 1s);
}

TEST_F(RelayTransportTest, RawSendsWaitForTheConnectionAndEveryConnectionHasItsGeneration) {
  make();
  const std::vector<std::uint8_t> record{0x04, 0x01, '{', '}'};
  EXPECT_FALSE(transport->sendRawPacketIfConnected(record));
  connect();
  driveTo(QUICRelayState::connected);
  EXPECT_TRUE(transport->sendRawPacketIfConnected(record));
  const auto first = transport->connectionGeneration();
  transport->updatePublisherToken("fresh-token");
  driveTo(QUICRelayState::connected);
  EXPECT_NE(transport->connectionGeneration(), first);
  transport->disconnect();
  EXPECT_FALSE(transport->sendRawPacketIfConnected(record));
}

// A new token restarts the connection; the old connection is cancelled
// before the new attempt starts, not left running beside it.
TEST_F(RelayTransportTest, ARefreshedTokenRestartsTheConnection) {
  make();
  connect();
  driveTo(QUICRelayState::connected);
  states.clear();
  transport->updatePublisherToken("pub-token");  // the same: nothing
  transport->updatePublisherToken("");
  EXPECT_TRUE(states.empty());
  transport->updatePublisherToken("fresh-token");
  EXPECT_EQ(states, (std::vector{QUICRelayState::reconnecting, QUICRelayState::connecting}));
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(relay.requests.back().token, "fresh-token");
  EXPECT_EQ(reconnected, 1);
  loop.runUntilIdle();
  EXPECT_NE(relay.sessions[0]->connection->state(), platform::quic::QuicConnectionState::ready);

  transport->disconnect();
  transport->updatePublisherToken("later-token");  // stored for the next reconnect
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::disconnected);
  transport->reconnect();
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(relay.requests.back().token, "later-token");
}

// The warm-up timer of an abandoned version-1 attempt must not mark the
// attempt that replaced it connected.
TEST_F(RelayTransportTest, AWarmUpTimerOfAnAbandonedAttemptChangesNothing) {
  make();
  connect();
  loop.driveUntil([&] { return relay.recordsOfType(0x05).size() == 20; });
  const auto warmedAt = loop.clocks().monotonicNow();
  relay.replies[1] = std::nullopt;  // the next attempt waits for its reply
  transport->updatePublisherToken("fresh-token");
  loop.driveUntil([&] { return relay.requests.size() == 2; });
  EXPECT_EQ(transport->state(), QUICRelayState::authenticating);
  loop.advance(150ms - (loop.clocks().monotonicNow() - warmedAt) + 1ms);
  EXPECT_EQ(transport->state(), QUICRelayState::authenticating);
}

// Ten failed sends in a row end the attempt as a failure that is retried,
// not as a quiet disconnect that nobody would act on.
TEST_F(RelayTransportTest, TenSendErrorsInARowAreRetriedLikeALostConnection) {
  make();
  connect();
  driveTo(QUICRelayState::connected);
  relay.sessions[0]->auth->stopSending(7);
  loop.advance(20ms);
  for (int i = 0; i < 10; ++i) transport->sendRawPacket(Bytes{0x03, 0x00});
  loop.runUntilIdle();
  EXPECT_TRUE(logged("[QUIC relay] 10 consecutive send errors -- reconnecting"));
  int warnings = 0;
  for (const auto& message : log.messages()) warnings += message.starts_with("[QUIC relay] Send error #");
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(transport->state(), QUICRelayState::reconnecting);
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(transport->pendingSends(), 0);
}

TEST_F(RelayTransportTest, VideoFramesOfferedWhileNotConnectedAreDroppedAndCounted) {
  make();
  const std::uint64_t before = QUICRelayTransport::droppedVideoFrames();
  for (int i = 0; i < 6; ++i) transport->sendVideoFrame(payload(4), false, 0, 1);
  EXPECT_EQ(QUICRelayTransport::droppedVideoFrames(), before + 6);
  EXPECT_FALSE(transport->sendRawFrame(Bytes{0x01}));
  EXPECT_FALSE(transport->sendSideband(0x01, Bytes{}));
  EXPECT_EQ(transport->framesSent(), 0u);
}

// A version-2 publisher with little stream credit: records wait for it and
// all arrive; none is dropped.
TEST_F(RelayTransportTest, OneShotStreamsWaitForStreamCredit) {
  environment["QEL_NATIVE_RELAY_V2"] = "1";
  relay.transport.maxStreamsBidi = 3;
  make();
  connect();
  driveTo(QUICRelayState::connected);
  for (std::uint8_t i = 0; i < 12; ++i) EXPECT_TRUE(transport->sendRawPacket(Bytes{0x03, i}));
  EXPECT_EQ(transport->pendingSends(), 12);
  loop.driveUntil([&] { return relay.recordsOfType(0x03).size() == 12; });
  loop.driveUntil([&] { return transport->pendingSends() == 0; });
  EXPECT_EQ(transport->framesSent(), 12u);
}

TEST_F(RelayTransportTest, PathChangesRestartAtOnceAfterAHealthyConnectionElseWithBackoff) {
  make();
  connect();
  driveTo(QUICRelayState::connected);
  changePath("wlan0");
  // Up for less than 30 s: the restart waits a backoff delay, reconnecting.
  EXPECT_EQ(transport->state(), QUICRelayState::reconnecting);
  EXPECT_TRUE(
      logged("Network path changed (satisfied|wlan0/wifi) while unstable (streak 1) -- reconnecting QUIC relay "
             "publisher in 1.00s"));
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(dialer->dials, 2u);
  loop.advance(31s);
  changePath("wlan1");
  EXPECT_TRUE(logged("Network path changed (satisfied|wlan1/wifi) -- reconnecting QUIC relay publisher immediately"));
  driveTo(QUICRelayState::connected);
  EXPECT_EQ(dialer->dials, 3u);
  EXPECT_EQ(reconnected, 2);
}

TEST_F(RelayTransportTest, LateResultsOfADisconnectedSessionChangeNothing) {
  environment["QEL_NATIVE_RELAY_V2"] = "1";
  relay.replies[2] = std::nullopt;
  make();
  connect();
  loop.driveUntil([&] { return relay.requests.size() == 1; });
  transport->disconnect();
  loop.advance(10s);  // the 2 s timer, the relay's silence
  EXPECT_EQ(transport->state(), QUICRelayState::disconnected);
  EXPECT_EQ(dialer->dials, 1u);
  EXPECT_EQ(transport->carrierLabel(), "quic_relay_v1_persistent_stream");
}

}  // namespace
}  // namespace qel::transport::testing
