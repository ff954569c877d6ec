// The relay receiver's platform path on virtual time: configuration checks,
// v1 and v2 set-up, authentication, timeouts, fallback, reconnection and
// giving up.
#include <gtest/gtest.h>

#include <numeric>

#include "transport/receivers/relay/receiver_fixture.hpp"

namespace qel::transport::receivertest {
namespace {

using State = QUICRelayReceiverState;
using Category = QELTransportFailureCategory;

class ReceiverConnectionTest : public ReceiverFixture {};

// A port written in the address is dialled one higher: 65534 gives 65535 and 443 gives 444, while
// 65535 has no port above it and is refused. An address without a port dials 4444. The long token
// has 65,536 characters, one more than a 16-bit length can express.
TEST_F(ReceiverConnectionTest, RelayAddressesAndCredentials) {
  struct Case {
    std::string url;
    std::string token;
    std::optional<std::uint16_t> dialledPort;  // absent: refused
    std::string message;
  };
  const std::vector<Case> cases{
      {"https://relay.example", "t", 4444, ""},
      {"https://relay.example:65534", "t", 65535, ""},
      // A default port written out is still that port.
      {"https://relay.example:443", "t", 444, ""},
      {"https://relay.example:65535", "t", std::nullopt, "The session returned an invalid media relay port."},
      {"not a url", "t", std::nullopt, "The session returned an invalid media relay address."},
      {"https://", "t", std::nullopt, "The session returned an invalid media relay address."},
      {"https://relay.example", std::string(65536, 'x'), std::nullopt,
       "The session returned invalid media relay credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    make({.backend = QUICRelayReceiverBackend::orderedStream});
    // Cleared for each case so that the counts below belong to that case alone.
    dialer->dials.clear();
    failures.clear();
    receiver->connect(c.url, c.token, "room-1");
    loop.runUntilIdle();
    if (c.dialledPort) {
      ASSERT_EQ(dialer->dials.size(), 1u);
      EXPECT_EQ(dialer->dials[0].first, "relay.example");
      EXPECT_EQ(dialer->dials[0].second, *c.dialledPort);
    } else {
      // Bad settings are refused before any dial, with one failure that is not retryable, so no
      // reconnection follows.
      EXPECT_TRUE(dialer->dials.empty());
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].message, c.message);
      EXPECT_EQ(failures[0].category, Category::invalidConfiguration);
      EXPECT_FALSE(failures[0].retryable);
      EXPECT_EQ(receiver->state(), State::failed);
    }
    receiver.reset();
    // Lets work left over from the destroyed receiver finish before the next case builds a new
    // one.
    loop.runUntilIdle();
  }
}

TEST_F(ReceiverConnectionTest, V1AuthenticatesAndReadsRecords) {
  make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  connectAndSettle();
  ASSERT_EQ(receiver->state(), State::connected);
  EXPECT_EQ(relay.last()->version, 1);
  EXPECT_EQ(relay.last()->token, "viewer-token");
  EXPECT_EQ(relay.last()->room, "room-1");
  EXPECT_EQ(receiver->activeProtocolVersion(), 1);
  EXPECT_EQ(receiver->transportCarrier(), "quic_relay_v1_persistent_stream");
  ASSERT_TRUE(dialer->settingsSeen.back().keepAliveInterval.has_value());
  // The full list of states in order; a skipped or repeated state fails the comparison.
  EXPECT_EQ(states, (std::vector<State>{State::connecting, State::authenticating, State::connected}));
  const auto metrics = receiver->receiverPathMetrics();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->route, core::ReceiverPathMetrics::Route::relay);
  EXPECT_TRUE(metrics->roundTrip.has_value());

  relay.sendV1(videoRecord(10, true));
  relay.sendV1(videoRecord(11, false));
  relay.sendV1({0x07, 0x01});  // a reverse record: counted, published raw, nothing else
  loop.advance(50ms);
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{10, 11}));
  // Counts records, not pictures, so it is 3 where `frameIds()` has 2.
  EXPECT_EQ(receiver->framesReceived(), 3u);
  // Each video record is 29 bytes with a 4-byte length before it, and the last record is 2 bytes
  // with the same prefix: 66 + 6 = 72.
  EXPECT_EQ(receiver->bytesReceived(), (29 + 4) * 2 + 2 + 4u);
  EXPECT_EQ(raw.size(), 3u);
}

TEST_F(ReceiverConnectionTest, V1RecordsStayInOrderWhenReadsFindBytesWaiting) {
  make({.backend = QUICRelayReceiverBackend::orderedStream});
  connectAndSettle();
  // Far more than one read's worth at once: each read finds the next bytes
  // already there.
  for (std::uint32_t id = 0; id < 20; ++id)
    relay.sendV1(videoRecord(id, id == 0, Bytes(20'000, static_cast<std::uint8_t>(id))));
  loop.advance(500ms);
  std::vector<std::uint32_t> expected(20);
  std::iota(expected.begin(), expected.end(), 0u);
  // All 20 ids in sending order: a read completed out of turn or a record split wrongly between
  // reads would show here.
  EXPECT_EQ(frameIds(), expected);
  EXPECT_EQ(receiver->state(), State::connected);
}

TEST_F(ReceiverConnectionTest, V1InvalidLengthIsAProtocolErrorThatReconnects) {
  make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  connectAndSettle();
  relay.sendV1(videoRecord(1, true));
  // A length with a non-zero top byte: the bytes after it are not records.
  Bytes bad{0x01, 0x00, 0x00, 0x05};
  // A well-formed record placed after the bad length. If the receiver searched on for the next
  // record, frame 2 would appear below.
  const Bytes payloadLookingLikeRecords = prefixed(videoRecord(2, false));
  bad.insert(bad.end(), payloadLookingLikeRecords.begin(), payloadLookingLikeRecords.end());
  relay.sendRaw(bad);
  loop.advance(50ms);
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{1});
  ASSERT_FALSE(failures.empty());
  // 0x01000005 read with the top byte first is 16,777,216 + 5 = 16,777,221.
  EXPECT_EQ(failures.back().technicalDetail, "Invalid relay v1 frame length 16777221.");
  EXPECT_EQ(receiver->state(), State::reconnecting);
  // Long enough to pass the first reconnect delay of 1 second and set up the new session.
  loop.advance(1100ms);
  EXPECT_EQ(relay.sessions.size(), 2u);
  EXPECT_EQ(receiver->state(), State::connected);
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::transportError), 1);
}

TEST_F(ReceiverConnectionTest, V1RejectionFailsWithoutRedialling) {
  // Replies are keyed by protocol version; this one makes the relay refuse v1.
  relay.replies[1] = 0x00;
  make({.backend = QUICRelayReceiverBackend::orderedStream});
  connectAndSettle();
  EXPECT_EQ(receiver->state(), State::failed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].category, Category::authenticationRejected);
  EXPECT_EQ(failures[0].technicalDetail, "Relay authentication rejected protocol v1.");
  // The relay closes the refused connection: nothing re-dials with the
  // token it refused.
  relay.closeAll();
  loop.advance(60s);
  // Still the first dial after a minute: a rejection ends the attempts, unlike a timeout or a lost
  // connection.
  EXPECT_EQ(dialer->dials.size(), 1u);
  EXPECT_EQ(receiver->state(), State::failed);
}

TEST_F(ReceiverConnectionTest, V1SetupLimitBackoffAndGivingUp) {
  relay.replies[1] = std::nullopt;  // never answers
  make({.backend = QUICRelayReceiverBackend::orderedStream});
  connectAndSettle();
  loop.advance(7900ms);  // the limit runs from the dial
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].category, Category::timedOut);
  EXPECT_EQ(failures[0].technicalDetail, "Relay connection timed out after 8.0 seconds.");
  EXPECT_EQ(receiver->state(), State::reconnecting);
  // Delays 1, 2, 4, 8, 16 s (no jitter here) between 8 s limits; the sixth
  // attempt gives up.
  std::vector<std::size_t> dialsAt;
  // Each round looks 1 ms before the delay ends and again as it ends, then lets the new attempt
  // run into its 8-second limit, which starts the next delay.
  for (const auto delay : {1s, 2s, 4s, 8s, 16s}) {
    loop.advance(delay - 1ms);
    dialsAt.push_back(dialer->dials.size());
    loop.advance(1ms);
    dialsAt.push_back(dialer->dials.size());
    loop.advance(8s);
  }
  // Read in pairs, before and after each delay: 1 then 2 dials around the 1-second delay, up to 5
  // then 6 around the 16-second one. That is the first dial and five retries.
  EXPECT_EQ(dialsAt, (std::vector<std::size_t>{1, 2, 2, 3, 3, 4, 4, 5, 5, 6}));
  EXPECT_EQ(receiver->state(), State::failed);
  // The first failure held is kept.
  EXPECT_EQ(receiver->latestFailure()->category, Category::timedOut);
}

TEST_F(ReceiverConnectionTest, ProgrammeFeedbackKeepsReconnectingOnceConnected) {
  make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  connectAndSettle();
  // Set after the first connection, so later attempts reach a relay that does not answer.
  relay.replies[1] = std::nullopt;
  for (int i = 0; i < 8; ++i) {
    relay.closeAll();
    // Eight rounds of 50 seconds are 400 seconds, well past the point where a receiver that had
    // not connected gave up in the test above.
    loop.advance(50s);
  }
  EXPECT_EQ(receiver->state(), State::reconnecting);
  EXPECT_GE(dialer->dials.size(), 8u);
}

TEST_F(ReceiverConnectionTest, ReconnectionRequestsAKeyframeAndCountsItsReason) {
  make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  connectAndSettle();
  // The first connection is not a reconnection and has no reason recorded.
  EXPECT_TRUE(receiver->reconnectReasons().empty());
  // No bytes, only the end of the stream. This is counted as `streamClosed`, apart from the
  // `transportError` of a bad record length.
  relay.sendRaw({}, true);  // the relay ends the stream
  loop.advance(50ms);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back().message, "The media relay closed the connection.");
  loop.advance(1500ms);
  EXPECT_EQ(receiver->state(), State::connected);
  EXPECT_EQ(receiver->reconnectCount(), 1);
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::streamClosed), 1);
  loop.advance(50ms);
  // The reverse record sent after the reconnection, looked for on the relay's side once it has had
  // time to arrive.
  EXPECT_FALSE(reverseOfType(0x06).empty());
}

TEST_F(ReceiverConnectionTest, V2AuthenticatesAndReadsEveryCarrier) {
  make({.backend = QUICRelayReceiverBackend::networkFramework}, true);
  connectAndSettle();
  ASSERT_EQ(receiver->state(), State::connected);
  EXPECT_EQ(relay.last()->version, 2);
  EXPECT_EQ(receiver->transportCarrier(), "quic_relay_v2_receiver");
  // In QUIC this limits how many one-way streams the peer may have opened.
  EXPECT_EQ(dialer->settingsSeen.back().maxStreamsUni, 128u);

  relay.sendPersistent(videoRecord(5, true));
  // Separate carriers have no order between them, so each record is given time to arrive before
  // the next is sent; otherwise the id order below would not be certain.
  loop.advance(20ms);
  relay.sendOneShot(videoRecord(6, false));
  loop.advance(20ms);
  relay.sendDatagram(videoRecord(7, false));
  loop.advance(20ms);
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{5, 6, 7}));
  // Marker 1, persistent record + 4, one-shot and datagram their own length.
  EXPECT_EQ(receiver->bytesReceived(), 1 + (29 + 4) + 29 + 29u);

  // Bytes on the auth stream after acceptance are read and dropped; its end
  // reconnects.
  relay.sendRaw({9, 9, 9});
  loop.advance(20ms);
  EXPECT_EQ(receiver->state(), State::connected);
  // The same call with the end flag and no bytes: stray bytes on this stream do no harm, but
  // losing it costs the connection.
  relay.sendRaw({}, true);
  loop.advance(20ms);
  EXPECT_EQ(receiver->state(), State::reconnecting);
}

// Whether v2 is refused or stays silent, the same `connect` call must end up connected on v1 with
// the same token. The v2 failure is still reported, although the fallback works.
TEST_F(ReceiverConnectionTest, V2FallsBackToV1Once) {
  struct Case {
    const char* name;
    std::function<void(ReceiverConnectionTest&)> arrange;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"rejected", [](ReceiverConnectionTest& t) { t.relay.replies[2] = 0x00; },
       "Relay authentication rejected protocol v2."},
      {"silent", [](ReceiverConnectionTest& t) { t.relay.replies[2] = std::nullopt; },
       "Relay v2 connection timed out after 2.0 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the scripted replies and sessions back to their defaults, so one case's v2 reply does
    // not carry over into the next.
    relay = {};
    dialer->dials.clear();
    failures.clear();
    c.arrange(*this);
    make({.backend = QUICRelayReceiverBackend::networkFramework}, true);
    receiver->connect("https://127.0.0.1:4443", "viewer-token", "room-1");
    // Passes the 2.0-second limit for v2 and leaves 100 ms for v1. That is less than the 1-second
    // reconnect delay, so the fallback must dial without waiting.
    loop.advance(2100ms);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0].technicalDetail, c.failure);
    EXPECT_EQ(receiver->state(), State::connected);
    EXPECT_EQ(relay.last()->version, 1);
    EXPECT_EQ(relay.last()->token, "viewer-token");
    // Later reconnects stay on v1.
    relay.closeAll();
    loop.advance(2s);
    EXPECT_EQ(relay.last()->version, 1);
    receiver.reset();
    loop.runUntilIdle();
  }
}

TEST_F(ReceiverConnectionTest, DisconnectStopsEverything) {
  make({.backend = QUICRelayReceiverBackend::orderedStream});
  connectAndSettle();
  receiver->disconnect();
  // Longer than the whole run of reconnect delays, so a retry left scheduled would show as a
  // second dial.
  loop.advance(100s);
  EXPECT_EQ(receiver->state(), State::disconnected);
  EXPECT_EQ(dialer->dials.size(), 1u);
  EXPECT_EQ(receiver->throughputMbps(), 0);
  EXPECT_FALSE(receiver->receiverPathMetrics().has_value());
  // A disconnected receiver connects again.
  connectAndSettle();
  EXPECT_EQ(receiver->state(), State::connected);
}

TEST_F(ReceiverConnectionTest, StallCheckReconnectsOnlyWhenNothingMoved) {
  make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  connectAndSettle();
  relay.sendV1(videoRecord(1, true));
  loop.advance(20ms);
  // The check compares the counters of this moment with later ones, so what arrives after this
  // line decides its answer.
  const ProgrammeRelayTraffic baseline = receiver->programmeRelayTraffic();
  relay.sendV1({0x02, 0x00});  // a record, but no picture
  loop.advance(20ms);
  // The 2-byte record moved the relay's traffic, so the relay was not silent and the connection
  // stays. With the same baseline the `pictureStall` check below does reconnect, since no picture
  // came after it.
  receiver->checkProgrammeTraffic(ProgrammeReconnectReason::relaySilent, baseline, false);
  loop.runUntilIdle();
  EXPECT_EQ(receiver->state(), State::connected);
  receiver->checkProgrammeTraffic(ProgrammeReconnectReason::pictureStall, baseline, false);
  loop.runUntilIdle();
  EXPECT_EQ(receiver->state(), State::reconnecting);
  EXPECT_EQ(failures.back().message, "Picture stalled. Reconnecting to the media relay.");
  // A baseline of another generation does nothing.
  loop.advance(2s);
  // The baseline belongs to the connection before this one. Without the generation test, a late
  // check could tear down a new connection that has had no time to show a picture.
  ASSERT_EQ(receiver->state(), State::connected);
  receiver->checkProgrammeTraffic(ProgrammeReconnectReason::pictureStall, baseline, false);
  loop.runUntilIdle();
  EXPECT_EQ(receiver->state(), State::connected);
}

// v2 is on unless it is switched off: a missing variable leaves it on and so does a value such as
// 2, while 0 and OFF turn it off.
TEST(RelayV2Switch, ReadsTheEnvironment) {
  EXPECT_TRUE(relayV2SwitchFromEnvironment({}));
  EXPECT_FALSE(relayV2SwitchFromEnvironment({{"QEL_NATIVE_RELAY_V2", "OFF"}}));
  EXPECT_FALSE(relayV2SwitchFromEnvironment({{"QEL_NATIVE_RELAY_V2", "0"}}));
  EXPECT_TRUE(relayV2SwitchFromEnvironment({{"QEL_NATIVE_RELAY_V2", "2"}}));
  EXPECT_TRUE(relayV2SwitchFromEnvironment({{"QEL_NATIVE_RELAY_V2", ""}}));
}

// An attempt finishes only when its own id is given, the state is failed and it has not finished
// before. The two refused calls leave it open, which is why the third still succeeds; the fourth
// finds it used up, so one failure is not handled twice.
TEST(AttemptLifecycle, FinishesAFailedAttemptOnce) {
  QUICRelayAttemptLifecycle lifecycle;
  const auto attempt = platform::Uuid::generate();
  lifecycle.begin(attempt);
  EXPECT_FALSE(lifecycle.finishIfFailed(attempt, State::connected));
  EXPECT_FALSE(lifecycle.finishIfFailed(platform::Uuid::generate(), State::failed));
  EXPECT_TRUE(lifecycle.finishIfFailed(attempt, State::failed));
  EXPECT_FALSE(lifecycle.finishIfFailed(attempt, State::failed));
}

}  // namespace
}  // namespace qel::transport::receivertest
