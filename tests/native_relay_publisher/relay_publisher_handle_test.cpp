// The handle's rules that need no relay: argument checks and their order,
// the busy check, send's counters against a queue nobody drains, state
// reports and the callback slot.
#include "lib/relay_publisher_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "support/test_relay.hpp"

namespace qel::native::relay_publisher {
namespace {

using testing::relay::StateLog;
using testing::relay::StateReport;

// Gives each test a fresh handle whose state reports go to log. The callback receives a raw
// pointer to log, and log is declared after handle, so it would be destroyed first; TearDown
// therefore destroys the handle while log still exists.
class RelayPublisherHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = RelayPublisherHandle::create();
    ASSERT_NE(handle, nullptr);
    handle->set_state_callback(&StateLog::record, &log);
  }
  void TearDown() override { RelayPublisherHandle::destroy(std::move(handle)); }

  // A session that takes no frames: the handle sees state 3 and a queue of
  // `capacity` whose consumer the test holds.
  FrameReceiver pretendConnected(std::uint64_t capacity) {
    auto [sender, receiver] = makeFrameQueue(capacity);
    handle->inner()->install_sender(std::move(sender));
    // Stored directly, not through set_state, so log gets no report of it. The caller must keep
    // the returned receiver: dropping it closes the queue and makes send fail.
    handle->inner()->state.store(PublisherState::connected);
    return std::move(receiver);
  }

  std::unique_ptr<RelayPublisherHandle> handle;
  StateLog log;
};

TEST_F(RelayPublisherHandleTest, BadArgumentsReturnTheirCodeInOrderAndChangeNothing) {
  const char bad[] = {'\xC3', '\x28', '\0'};  // a lead byte with no continuation
  struct Case {
    const char* url;
    const char* token;
    const char* room;
    ConnectStatus expected;
  };
  // Two rows break two rules at once. A null url with a null token gives invalidUrl, and a null
  // token with a null room gives invalidToken, so the order is url, token, room.
  const Case cases[] = {
      {nullptr, nullptr, "room", ConnectStatus::invalidUrl},
      {bad, "token", "room", ConnectStatus::invalidUrl},
      {"https://127.0.0.1:1", nullptr, nullptr, ConnectStatus::invalidToken},
      {"https://127.0.0.1:1", bad, "room", ConnectStatus::invalidToken},
      {"https://127.0.0.1:1", "token", nullptr, ConnectStatus::invalidRoom},
      {"https://127.0.0.1:1", "token", bad, ConnectStatus::invalidRoom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle->connect(c.url, c.token, c.room, 0), c.expected);
  }
  EXPECT_TRUE(log.reports().empty());
  EXPECT_EQ(handle->stats().connectAttempts, 0u);
  EXPECT_EQ(handle->stats().state, NATIVE_RELAY_PUBLISHER_DISCONNECTED);
}

TEST_F(RelayPublisherHandleTest, ConnectWhileBusyReturnsBusyAndReportsNothing) {
  for (const auto busy : {PublisherState::connecting, PublisherState::authenticating, PublisherState::connected}) {
    // Sets the state without a session or a report, so an entry in log could only come from
    // connect.
    handle->inner()->state.store(busy);
    EXPECT_EQ(handle->connect("https://127.0.0.1:1", "t", "r", 0), ConnectStatus::busy)
        << int(std::to_underlying(busy));
  }
  EXPECT_TRUE(log.reports().empty());
  EXPECT_EQ(handle->stats().connectAttempts, 0u);
}

TEST_F(RelayPublisherHandleTest, DisconnectOnAFreshHandleReportsAndLeavesCountersAlone) {
  handle->disconnect();
  EXPECT_EQ(log.reports(), (std::vector<StateReport>{{0, "disconnect requested"}}));
  const auto stats = handle->stats();
  EXPECT_EQ(stats.connectAttempts, 0u);
  EXPECT_EQ(stats.framesQueued, 0u);
  // Even with no session to stop, disconnect advances the generation, which marks reports from
  // earlier generations as superseded.
  EXPECT_EQ(handle->inner()->generation.load(), 1u);
}

TEST_F(RelayPublisherHandleTest, SendIsRefusedBeforeConnectedAndForEmptyFrames) {
  const std::uint8_t byte = 0x01;
  // Only first is moved out below; the receiver stays alive in second, so the queue is open and
  // the last send can succeed.
  auto receiver = makeFrameQueue(4);
  handle->inner()->install_sender(std::move(receiver.first));
  EXPECT_FALSE(handle->send(&byte, 1));  // state 0
  handle->inner()->state.store(PublisherState::connected);
  EXPECT_FALSE(handle->send(&byte, 0));
  EXPECT_FALSE(handle->send(nullptr, 1));
  const auto stats = handle->stats();
  EXPECT_EQ(stats.framesQueued, 0u);
  EXPECT_EQ(stats.queueDepth, 0u);
  EXPECT_EQ(stats.queueDrops, 0u);
  EXPECT_TRUE(handle->send(&byte, 1));
}

TEST_F(RelayPublisherHandleTest, DefaultQueueHolds240FramesThenDrops) {
  auto receiver = pretendConnected(0);
  const std::uint8_t frame[3] = {1, 2, 3};
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(handle->send(frame, sizeof frame)) << i;
  EXPECT_FALSE(handle->send(frame, sizeof frame));
  const auto stats = handle->stats();
  EXPECT_EQ(stats.framesQueued, 240u);
  EXPECT_EQ(stats.queueDrops, 1u);
  EXPECT_EQ(stats.queueDepth, 240u);
  // 240 frames of 3 bytes each; the dropped 241st adds nothing to depth, bytes or the high-water
  // mark.
  EXPECT_EQ(stats.queueBytes, 720u);
  EXPECT_EQ(stats.queueHighWater, 240u);
}

TEST_F(RelayPublisherHandleTest, SendToAClosedQueueCountsNoDrop) {
  auto receiver = pretendConnected(4);
  handle->inner()->stop_session();  // takes the producer: the queue closes
  const std::uint8_t byte = 7;
  EXPECT_FALSE(handle->send(&byte, 1));
  { auto gone = std::move(receiver); }
  handle->inner()->install_sender(makeFrameQueue(4).first);  // its consumer is gone already
  EXPECT_FALSE(handle->send(&byte, 1));
  const auto stats = handle->stats();
  // A closed queue is not a full one: both sends fail without raising queueDrops, and they leave
  // nothing behind in depth or bytes.
  EXPECT_EQ(stats.queueDrops, 0u);
  EXPECT_EQ(stats.queueDepth, 0u);
  EXPECT_EQ(stats.queueBytes, 0u);
}

TEST_F(RelayPublisherHandleTest, StateIsStoredBeforeTheReportAndNulTextsAreReplaced) {
  auto& inner = *handle->inner();
  std::optional<PublisherState> seenInside;
  // Runs inside the report, so it captures what a callback would see if it asked for the state.
  log.onReport = [&](std::uint8_t) { seenInside = inner.state.load(); };
  // The length of 8 is passed explicitly, since a view made from the literal alone would stop at
  // the zero byte after 3 characters and hide the case. The whole text is replaced, not cut.
  inner.set_state(PublisherState::failed, std::string_view("bad\0text", 8));
  EXPECT_EQ(seenInside, PublisherState::failed);
  EXPECT_EQ(log.reports(), (std::vector<StateReport>{{NATIVE_RELAY_PUBLISHER_FAILED, "native relay error"}}));
  handle->clear_callbacks();
  inner.set_state(PublisherState::connecting, "connecting");
  EXPECT_EQ(inner.state.load(), PublisherState::connecting);
  // Still 1: without a callback the state is stored but nobody is told.
  EXPECT_EQ(log.reports().size(), 1u);
}

TEST_F(RelayPublisherHandleTest, ClearCallbacksFromInsideTheCallbackReturnsAtOnce) {
  log.onReport = [&](std::uint8_t) { handle->clear_callbacks(); };
  handle->disconnect();  // would hang here if the clear waited for itself
  handle->disconnect();
  // The first report clears the callback while running in it, so the second disconnect finds none
  // to call.
  EXPECT_EQ(log.reports().size(), 1u);
}

TEST_F(RelayPublisherHandleTest, ClearCallbacksFromAnotherThreadWaitsForTheRunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the callback open until release is set. It may run only once, because a second
  // entered.set_value() would throw.
  log.onReport = [&](std::uint8_t) {
    entered.set_value();
    released.wait();
  };
  std::thread reporter([&] { handle->disconnect(); });
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    handle->clear_callbacks();
    cleared = true;
  });
  // The clear cannot have returned while the callback is held; it may not
  // even have started, so this only checks the one direction that matters.
  EXPECT_FALSE(cleared.load());
  // Must come before the joins: the clearer waits for the callback and the callback waits for
  // release. The check above is an EXPECT because a return at that point would destroy joinable
  // threads and end the process.
  release.set_value();
  clearer.join();
  reporter.join();
  EXPECT_TRUE(cleared.load());
}

TEST(RelayPublisherInner, RecordDequeuedAndUndoStopAtZero) {
  Inner inner;
  inner.queueDepth = 1;
  inner.queueBytes = 3;
  // Removes one frame of 10 bytes while just 3 are counted; the byte count stops at 0 instead of
  // wrapping. The second call finds both counters at 0 already.
  inner.record_dequeued(10);
  inner.record_dequeued(10);
  EXPECT_EQ(inner.queueDepth.load(), 0u);
  EXPECT_EQ(inner.queueBytes.load(), 0u);
  // The mark recorded is the argument plus one, so 4 gives 5. The later call with 2 would give 3
  // and does not lower it.
  inner.raise_high_water(4);
  inner.raise_high_water(2);
  EXPECT_EQ(inner.queueHighWater.load(), 5u);
}

TEST(RelayPublisherInner, StopSessionFiresTheSignalAndClosesTheQueue) {
  Inner inner;
  auto [sender, receiver] = makeFrameQueue(4);
  auto signal = makeStopSignal();
  inner.install_sender(std::move(sender));
  inner.install_stop_signal(std::move(signal.sender));
  inner.queueDepth = 2;
  inner.queueBytes = 9;
  inner.stop_session();
  EXPECT_TRUE(signal.receiver.fired());
  EXPECT_FALSE(inner.copy_sender().has_value());
  EXPECT_EQ(inner.queueDepth.load(), 0u);
  EXPECT_EQ(inner.queueBytes.load(), 0u);
}

TEST(RelayPublisherInner, AReportOfASupersededSessionStoresAndCallsNothing) {
  Inner inner;
  StateLog log;
  inner.set_callback(&StateLog::record, &log);
  const auto session = inner.next_generation();
  inner.set_state(PublisherState::connecting, "connecting");
  EXPECT_TRUE(inner.set_state_if_current(session, PublisherState::authenticating, "authenticating"));
  inner.next_generation();  // a disconnect
  inner.set_state(PublisherState::disconnected, "disconnect requested");
  // Its "connected" must not leave the handle looking busy.
  EXPECT_FALSE(inner.set_state_if_current(session, PublisherState::connected, "connected"));
  EXPECT_EQ(inner.state.load(), PublisherState::disconnected);
  // The late call left no fourth entry. set_state, unlike set_state_if_current, takes no session
  // and reports whatever the generation is.
  EXPECT_EQ(log.reports(), (std::vector<StateReport>{{NATIVE_RELAY_PUBLISHER_CONNECTING, "connecting"},
                                                     {NATIVE_RELAY_PUBLISHER_AUTHENTICATING, "authenticating"},
                                                     {NATIVE_RELAY_PUBLISHER_DISCONNECTED, "disconnect requested"}}));
}

TEST(RelayPublisherInner, AnEndingSessionLeavesTheNewerSessionsQueueAndSignalAlone) {
  // Session 1 ends (it was current when it looked) just after a disconnect
  // and a new connect have installed session 2.
  Inner inner;
  auto [sender, receiver] = makeFrameQueue(4);
  auto signal = makeStopSignal();
  // The second argument is the session that owns the sender; stop_own_session leaves it alone
  // unless called with the same number.
  inner.install_sender(std::move(sender), 2);
  inner.install_stop_signal(std::move(signal.sender), 2);
  inner.queueDepth = 1;
  inner.queueBytes = 3;

  inner.stop_own_session(1);
  EXPECT_FALSE(signal.receiver.fired());
  auto producer = inner.copy_sender();
  ASSERT_TRUE(producer.has_value());
  EXPECT_EQ(producer->try_send(FrameBytes{7}), EnqueueResult::accepted);
  producer.reset();
  // Unchanged although the queue now holds a frame: the counters belong to Inner and not to the
  // queue, and try_send was called directly.
  EXPECT_EQ(inner.queueDepth.load(), 1u);
  EXPECT_EQ(inner.queueBytes.load(), 3u);

  inner.stop_own_session(2);
  EXPECT_TRUE(signal.receiver.fired());
  EXPECT_FALSE(inner.copy_sender().has_value());
  EXPECT_EQ(inner.queueDepth.load(), 0u);
}

}  // namespace
}  // namespace qel::native::relay_publisher
