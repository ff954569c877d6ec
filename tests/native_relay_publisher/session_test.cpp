// Sessions against a real relay on 127.0.0.1: the bytes on the wire, the
// reported states, failures, and how sessions end.
#include "lib/session.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/relay_publisher_handle.hpp"
#include "support/test_relay.hpp"

namespace qel::native::relay_publisher {
namespace {

using namespace std::chrono_literals;
using testing::relay::StateLog;
using testing::relay::StateReport;
using testing::relay::TestRelay;
using Seen = TestRelay::Seen;

// Takes ints so that tests can list hex literals without a cast each; a value above 0xFF would
// keep only its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// Builds the auth request the relay is expected to receive: 0x03, then token and room, each behind
// a 16-bit big-endian length. For "secret-token" and "room" that is 03 00 0C, 12 token bytes, 00
// 04 and 4 room bytes, 21 in all.
std::vector<std::uint8_t> authRequest(std::string_view token, std::string_view room) {
  std::vector<std::uint8_t> out{0x03, static_cast<std::uint8_t>(token.size() >> 8),
                                static_cast<std::uint8_t>(token.size())};
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(static_cast<std::uint8_t>(room.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(room.size()));
  out.insert(out.end(), room.begin(), room.end());
  return out;
}

// Gives each test its own handle, with the log registered as callback target before any connect,
// so the first "connecting" report is caught too. The handle keeps a pointer to the log, so
// TearDown destroys the handle while the log member still exists. Tests that need separate report
// lists point the callback at a log of their own.
class RelayPublisherSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::relay::trustRelayCertificate();
    handle = RelayPublisherHandle::create();
    ASSERT_NE(handle, nullptr);
    handle->set_state_callback(&StateLog::record, &log);
  }
  void TearDown() override {
    // A test may already have moved the handle into destroy, which leaves it null here.
    if (handle) RelayPublisherHandle::destroy(std::move(handle));
  }

  // The ASSERT inside this helper returns from the helper only; the calling test carries on and
  // then fails at its next wait.
  void connectTo(const TestRelay& relay, const char* token = "secret-token", const char* room = "room") {
    ASSERT_EQ(handle->connect(relay.url().c_str(), token, room, 0), ConnectStatus::started);
  }
  void waitConnected() { ASSERT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_CONNECTED)) << "no connected report"; }
  // Returns the text of the first failed report in the log. The log keeps growing over several
  // connects, so a later failure would not be seen through this helper. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  std::string failureText() {
    EXPECT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
    for (const auto& report : log.reports()) {
      if (report.state == NATIVE_RELAY_PUBLISHER_FAILED) return report.text;
    }
    return {};
  }
  bool send(const std::vector<std::uint8_t>& frame) { return handle->send(frame.data(), frame.size()); }

  std::unique_ptr<RelayPublisherHandle> handle;
  StateLog log;
};

// Follows two frames from send to the wire, then the counters, then the closing reports. The
// persistent stream opens with the single byte 0xFE, and each frame follows behind a 32-bit
// big-endian length.
TEST_F(RelayPublisherSessionTest, PublishesLengthPrefixedFramesAfterTheSentinel) {
  TestRelay relay;
  connectTo(relay);
  waitConnected();
  ASSERT_TRUE(send(bytes({0x01, 0xAA, 0xBB})));
  ASSERT_TRUE(send(bytes({0x02})));
  const auto expected = bytes({0xFE, 0, 0, 0, 3, 0x01, 0xAA, 0xBB, 0, 0, 0, 1, 0x02});
  ASSERT_TRUE(relay.waitUntil([&](const Seen& seen) { return seen.persistent == expected; }));
  EXPECT_EQ(relay.seen().auth, authRequest("secret-token", "room"));

  // Counted once written: the length prefix counts too.
  // framesSent moves just after the write completes, on the session's thread.
  const auto deadline = std::chrono::steady_clock::now() + testing::relay::kPatience;
  while (handle->stats().framesSent < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto stats = handle->stats();
  EXPECT_EQ(stats.framesSent, 2u);
  // 4 + 3 for the first frame and 4 + 1 for the second. The sentinel byte and the auth request are
  // not counted.
  EXPECT_EQ(stats.bytesSent, 12u);
  // Counts the frames accepted so far, so it stays at 2 after the queue has drained; queueDepth is
  // the number that falls back to 0.
  EXPECT_EQ(stats.framesQueued, 2u);
  EXPECT_EQ(stats.queueDepth, 0u);
  EXPECT_GE(stats.queueHighWater, 1u);  // 2 when both waited together
  EXPECT_LE(stats.queueHighWater, 2u);

  handle->disconnect();
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  // The stream's FIN goes out just before the close; the relay may see the
  // close first, so only the close is checked here.
  EXPECT_EQ(relay.seen().closed->reason, "disconnect");
  // The whole list is compared, so a second report from the session's own end after the requested
  // disconnect would fail here.
  EXPECT_EQ(log.reports(), (std::vector<StateReport>{{NATIVE_RELAY_PUBLISHER_CONNECTING, "connecting"},
                                                     {NATIVE_RELAY_PUBLISHER_AUTHENTICATING, "authenticating"},
                                                     {NATIVE_RELAY_PUBLISHER_CONNECTED, "connected"},
                                                     {NATIVE_RELAY_PUBLISHER_DISCONNECTED, "disconnect requested"}}));
}

// Runs the cases one after another on the same handle, which also shows that a failed session
// leaves it ready for the next connect. Both reject bytes, 0x00 and 0x02, give the same text; a
// stream ended without a reply gives the read failure.
TEST_F(RelayPublisherSessionTest, AuthenticationFailuresAreReportedWithTheirText) {
  struct Case {
    TestRelay::Reply reply;
    std::uint8_t byte;
    const char* text;
  };
  const Case cases[] = {
      {TestRelay::Reply::reject, 0x00, "publisher auth rejected"},
      {TestRelay::Reply::reject, 0x02, "publisher auth rejected"},
      {TestRelay::Reply::endStream, 0, "publisher auth response read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestRelay relay(c.reply, c.byte);
    // A fresh log for each case keeps the count of three reports exact.
    StateLog caseLog;
    handle->set_state_callback(&StateLog::record, &caseLog);
    ASSERT_EQ(handle->connect(relay.url().c_str(), "t", "r", 0), ConnectStatus::started);
    ASSERT_TRUE(caseLog.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
    const auto reports = caseLog.reports();
    EXPECT_EQ(reports.back(), (StateReport{NATIVE_RELAY_PUBLISHER_FAILED, c.text}));
    EXPECT_EQ(reports.size(), 3u);  // connecting, authenticating, failed
    EXPECT_EQ(handle->stats().state, NATIVE_RELAY_PUBLISHER_FAILED);
  }
}

TEST_F(RelayPublisherSessionTest, SilentRelayFailsAfterTheAuthStepBound) {
  // Keep-alive holds a silent relay's connection up; only the step bound
  // ends the wait for its reply.
  TestRelay relay(TestRelay::Reply::silent);
  // Must be set before connect. With 300 ms against 8 s, the auth step runs out long before the
  // connect bound could.
  handle->set_session_limits({.authStepTimeout = 300ms, .connectDeadline = 8s});
  connectTo(relay);
  // The same text as when the relay ends the stream without a reply, so the report does not tell a
  // timeout from an early end.
  EXPECT_EQ(failureText(), "publisher auth response read failed");
  EXPECT_EQ(log.reports().size(), 3u);
}

// Empty strings are not refused by connect itself: it returns started, and the length check fails
// only after "authenticating" has been reported. Callers therefore learn of it through the
// callback, not the return value.
TEST_F(RelayPublisherSessionTest, EmptyTokenOrRoomPassesConnectAndFailsAfterTheConnection) {
  struct Case {
    const char* token;
    const char* room;
    const char* text;
  };
  const Case cases[] = {
      {"", "room", "invalid token length"},
      {"", "", "invalid token length"},  // the token is checked first
      {"token", "", "invalid room name length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestRelay relay;
    StateLog caseLog;
    handle->set_state_callback(&StateLog::record, &caseLog);
    ASSERT_EQ(handle->connect(relay.url().c_str(), c.token, c.room, 0), ConnectStatus::started);
    ASSERT_TRUE(caseLog.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
    EXPECT_EQ(caseLog.reports(), (std::vector<StateReport>{{NATIVE_RELAY_PUBLISHER_CONNECTING, "connecting"},
                                                           {NATIVE_RELAY_PUBLISHER_AUTHENTICATING, "authenticating"},
                                                           {NATIVE_RELAY_PUBLISHER_FAILED, c.text}}));
    EXPECT_TRUE(relay.seen().auth.empty());  // nothing was written
  }
}

TEST_F(RelayPublisherSessionTest, UrlErrorsFailTheSession) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid relay URL"},
      {"127.0.0.1:5000", "invalid relay URL"},
      {"relay:5000", "relay URL missing host"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    StateLog caseLog;
    handle->set_state_callback(&StateLog::record, &caseLog);
    ASSERT_EQ(handle->connect(url, "t", "r", 0), ConnectStatus::started);
    ASSERT_TRUE(caseLog.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
    EXPECT_EQ(caseLog.reports().back(), (StateReport{NATIVE_RELAY_PUBLISHER_FAILED, text}));
  }
}

// A handle takes one session at a time: connect is refused while one is up, but allowed again once
// the last one has failed.
TEST_F(RelayPublisherSessionTest, ConnectWhileConnectedIsBusyAndAfterAFailureStartsAgain) {
  TestRelay rejecting(TestRelay::Reply::reject);
  connectTo(rejecting);
  EXPECT_EQ(failureText(), "publisher auth rejected");

  TestRelay relay;
  connectTo(relay);
  // The rejected session never reported connected, so although both share one log this can only be
  // the second session.
  waitConnected();
  const auto before = log.reports().size();
  EXPECT_EQ(handle->connect(relay.url().c_str(), "t", "r", 0), ConnectStatus::busy);
  // A busy connect must leave the running session alone and report nothing.
  EXPECT_EQ(log.reports().size(), before);
  // The rejected session and the connected one; the busy call is not counted.
  EXPECT_EQ(handle->stats().connectAttempts, 2u);
}

// Counters belong to one session, except connectAttempts, which runs on over the life of the
// handle.
TEST_F(RelayPublisherSessionTest, ANewConnectStartsFromZeroCountersButCountsTheAttempt) {
  TestRelay relay;
  connectTo(relay);
  waitConnected();
  ASSERT_TRUE(send(bytes({1, 2})));
  // One sentinel byte, four length bytes and two payload bytes.
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.persistent.size() == 7; }));
  handle->disconnect();

  TestRelay rejecting(TestRelay::Reply::reject);
  StateLog second;
  // Switched after the disconnect, so a late report from the first session would land in this log
  // and be noticed below.
  handle->set_state_callback(&StateLog::record, &second);
  ASSERT_EQ(handle->connect(rejecting.url().c_str(), "t", "r", 0), ConnectStatus::started);
  // Reading at once is not a race: no frame is queued in this session, so the zeros hold however
  // far it has got.
  const auto stats = handle->stats();
  EXPECT_EQ(stats.connectAttempts, 2u);
  EXPECT_EQ(stats.framesQueued, 0u);
  EXPECT_EQ(stats.framesSent, 0u);
  EXPECT_EQ(stats.bytesSent, 0u);
  EXPECT_EQ(stats.queueHighWater, 0u);
  ASSERT_TRUE(second.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
  // The first session, stopped by the disconnect, said nothing more.
  for (const auto& report : second.reports()) EXPECT_NE(report.text, "disconnected");
}

TEST_F(RelayPublisherSessionTest, RelayClosingTheConnectionFailsTheSession) {
  TestRelay relay;
  connectTo(relay);
  waitConnected();
  relay.closeConnections(7, "going away");
  const auto text = failureText();
  // rfind with position 0 tests for a prefix only; what follows it is left open and printed on
  // failure.
  EXPECT_EQ(text.rfind("QUIC connection closed: ", 0), 0u) << text;
  EXPECT_EQ(handle->stats().state, NATIVE_RELAY_PUBLISHER_FAILED);
}

TEST_F(RelayPublisherSessionTest, DisconnectWhileAuthenticatingEndsTheSessionSilently) {
  TestRelay relay(TestRelay::Reply::silent);
  // The auth bound is set far out so that the disconnect, and not a timeout, is what ends the wait
  // for the reply.
  handle->set_session_limits({.authStepTimeout = 30s, .connectDeadline = 8s});
  connectTo(relay);
  ASSERT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_AUTHENTICATING));
  handle->disconnect();
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(log.reports().back(), (StateReport{NATIVE_RELAY_PUBLISHER_DISCONNECTED, "disconnect requested"}));
  // Connecting, authenticating and disconnected; the interrupted auth step adds no failure of its
  // own.
  EXPECT_EQ(log.reports().size(), 3u);
}

TEST_F(RelayPublisherSessionTest, DestroyMidSessionReportsNothingAndReturns) {
  TestRelay relay;
  connectTo(relay);
  waitConnected();
  ASSERT_TRUE(send(bytes({5})));
  const auto before = log.reports().size();
  // Ownership passes to destroy, and TearDown then finds a null handle. Comparing the count
  // straight afterwards requires that reporting has stopped by the time destroy returns.
  RelayPublisherHandle::destroy(std::move(handle));
  EXPECT_EQ(log.reports().size(), before);
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
}

// Moves the generation on through the inner object, which makes the running session stale without
// waking it. The frame sent next gives the writer something to take up, and that is where it
// notices and closes.
TEST_F(RelayPublisherSessionTest, ASupersededSessionClosesWithoutReporting) {
  TestRelay relay;
  connectTo(relay);
  waitConnected();
  // A frame taken after the generation moved on, with no signal seen yet.
  auto& inner = *handle->inner();
  inner.next_generation();
  ASSERT_TRUE(send(bytes({9})));
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(relay.seen().closed->reason, "publisher superseded");
  EXPECT_EQ(relay.seen().persistent, bytes({0xFE}));  // that frame was not written
  // "connected" stays the last report: a stale session must not overwrite the state its successor
  // would be reporting.
  EXPECT_EQ(log.reports().back(), (StateReport{NATIVE_RELAY_PUBLISHER_CONNECTED, "connected"}));
}

TEST_F(RelayPublisherSessionTest, SessionSupersededBeforeItsConnectionCameUpClosesItSilently) {
  TestRelay relay(TestRelay::Reply::held);
  connectTo(relay);
  // The full auth request: one leading byte and two 2-byte lengths make 5, then 12 for
  // "secret-token" and 4 for "room". Once it has arrived, the session is past sending and depends
  // on the held reply.
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.auth.size() == 5 + 12 + 4; }));
  handle->inner()->next_generation();  // superseded, its signal not yet fired
  relay.acceptHeldReply();
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(relay.seen().closed->reason, "publisher superseded");
  // The reply was an acceptance, yet "connected" is not reported, because the generation had moved
  // on before it came.
  EXPECT_EQ(log.reports().back(), (StateReport{NATIVE_RELAY_PUBLISHER_AUTHENTICATING, "authenticating"}));
}

TEST_F(RelayPublisherSessionTest, RelayThatNeverAnswersTheHandshakeIsCutOffByTheConnectBound) {
  // A UDP socket that takes every datagram and answers none.
  const int blackhole = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blackhole, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which, for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blackhole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(blackhole, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  handle->set_session_limits({.authStepTimeout = 300ms, .connectDeadline = 300ms});
  ASSERT_EQ(handle->connect(url.c_str(), "t", "r", 0), ConnectStatus::started);
  // Both bounds are 300 ms, but the text is that of the connect bound: without a handshake the
  // auth step is never reached.
  EXPECT_EQ(failureText(), "relay connect timed out");
  ::close(blackhole);
}

// Reading is stopped before the connect, yet the session still comes up, so only the frames are
// held back and not the auth exchange.
TEST_F(RelayPublisherSessionTest, RelayThatStopsReadingFillsTheQueueAndDisconnectStillEndsTheSession) {
  TestRelay relay;
  relay.stopReading();
  connectTo(relay);
  waitConnected();
  // Frames far beyond the stream's flow-control window: the writer stalls,
  // the queue fills, and the next frame is dropped.
  const std::vector<std::uint8_t> frame(64 * 1024, 0x01);
  bool dropped = false;
  // Stops at the first refused frame. The limit of 5000 frames, about 312 MiB, only keeps the test
  // from running on if nothing is ever dropped.
  for (int i = 0; i < 5000 && !dropped; ++i) dropped = !send(frame);
  ASSERT_TRUE(dropped);
  const auto stats = handle->stats();
  // Exactly one, because the loop ends with the first drop.
  EXPECT_EQ(stats.queueDrops, 1u);
  EXPECT_LE(stats.queueHighWater, 241u);  // the queue's 240 and the frame in the writer's hands
  EXPECT_LT(stats.framesSent, stats.framesQueued);

  // Must end the session although the writer is stalled and the queue is full; waiting for the
  // queue to drain would never finish.
  handle->disconnect();
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(relay.seen().closed->reason, "disconnect");
  EXPECT_EQ(log.reports().back(), (StateReport{NATIVE_RELAY_PUBLISHER_DISCONNECTED, "disconnect requested"}));
}

TEST_F(RelayPublisherSessionTest, ASessionTaskErrorIsReportedAsAFailureAndFreesTheHandle) {
  // Resolution work that throws leaves its waiter with an abandoned
  // operation: the session must end with a prompt report (not a timeout
  // after the connect bound, nor silence), and the handle is free again.
  handle->set_session_limits({.authStepTimeout = 3s, .connectDeadline = 60s});
  handle->set_session_resolver(
      [](const std::string&, std::uint16_t) -> std::expected<std::vector<platform::quic::QuicAddress>, NativeError> {
        throw std::runtime_error("resolver exploded");
      });
  ASSERT_EQ(handle->connect("https://relay.test", "t", "r", 0), ConnectStatus::started);
  const auto text = failureText();
  // The wording is not fixed here, only that there is one and that it is not the timeout text.
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, kRelayConnectTimedOut);
  EXPECT_EQ(handle->stats().state, NATIVE_RELAY_PUBLISHER_FAILED);
  // Started and not busy, so the failed session has let go of the handle.
  EXPECT_EQ(handle->connect("https://relay.test", "t", "r", 0), ConnectStatus::started);
}

}  // namespace
}  // namespace qel::native::relay_publisher
