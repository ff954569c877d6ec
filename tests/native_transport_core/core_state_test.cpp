// The core state's callback delivery, generation rule and send rules, and
// the small record tables of the sessions.
#include "core_state/core_state.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <cstdint>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core_state/session_closures.hpp"
#include "core_state/session_task.hpp"
#include "transport_core/transport_core.hpp"
#include "relay/publisher_reverse.hpp"
#include "relay/relay_publisher.hpp"
#include "relay/reverse_listener.hpp"
#include "relay_receiver/emit_frame.hpp"

namespace qel::native::transport_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects what the core's callbacks deliver as plain values that tests can compare. The core is
// given this object's address as context, so a Recorder must stay in place and alive for as long
// as reports can arrive. The vectors have no lock, so the reports must be made on the thread that
// reads them.
struct Recorder {
  struct State {
    std::uint8_t state;
    std::uint8_t mode;
    std::string reason;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Event {
    std::uint8_t kind;
    Bytes bytes;
    friend bool operator==(const Event&, const Event&) = default;
  };
  std::vector<State> states;
  std::vector<Event> events;

  void attach(CoreState& core) {
    core.set_state_callback(
        [](void* context, std::uint8_t state, std::uint8_t mode, const char* reason) {
          // Storing the reason in a std::string copies the text, so the check does not depend on
          // how long the pointer stays valid.
          static_cast<Recorder*>(context)->states.push_back({state, mode, reason});
        },
        this);
    core.set_event_callback(
        [](void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
          // The bytes are copied for the same reason: the test reads them long after the callback
          // has returned.
          static_cast<Recorder*>(context)->events.push_back({kind, Bytes(data, data + length)});
        },
        this);
  }
};

// A C string ends at its first NUL, so a reason holding one would reach the callback cut short.
// The core sends a fixed text in its place, while state and mode still go through unchanged.
TEST(CoreStateTest, ReasonHoldingNulArrivesAsFallbackText) {
  CoreState core;
  Recorder recorder;
  recorder.attach(core);
  // The length 8 is given by hand (3 letters, the NUL, 4 letters). Built from the literal alone,
  // the view would stop at "bad" and hold no NUL to test.
  core.report_state(ConnectionState::failed, ConnectionMode::relayReceiver, std::string_view("bad\0text", 8));
  ASSERT_EQ(recorder.states.size(), 1u);
  EXPECT_EQ(recorder.states[0], (Recorder::State{4, 2, "native transport error"}));
  EXPECT_EQ(core.stats()->state.load(), 4);
  EXPECT_EQ(core.stats()->mode.load(), 2);
}

// No callback is set here. The state (3) and mode (1) must still land in the stats, and the event
// must still count as emitted although nobody receives it.
TEST(CoreStateTest, ReportsAreStoredWithoutCallbacksAndEventsCountedWithout) {
  CoreState core;
  core.report_state(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");
  const Bytes data{1, 2};
  core.emit_event(EventKind::control, data.data(), data.size());
  const auto snapshot = core.stats()->snapshot();
  EXPECT_EQ(snapshot.state, 3);
  EXPECT_EQ(snapshot.mode, 1);
  EXPECT_EQ(snapshot.eventsEmitted, 1u);
}

// The callback removes itself while it is running. The call must return, which sets returned, and
// the second report must find no callback, so calls stays at 1.
TEST(CoreStateTest, ClearInsideCallbackDetachesWithoutWaiting) {
  CoreState core;
  struct Context {
    CoreState* core;
    int calls = 0;
    bool returned = false;
  } context{&core};
  core.set_state_callback(
      [](void* raw, std::uint8_t, std::uint8_t, const char*) {
        auto* context = static_cast<Context*>(raw);
        ++context->calls;
        context->core->clear_callbacks();  // would wait for itself if it waited
        context->returned = true;
      },
      &context);
  core.report_state(ConnectionState::connecting, ConnectionMode::relayPublisher, "connecting relay publisher");
  core.report_state(ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
  EXPECT_EQ(context.calls, 1);
  EXPECT_TRUE(context.returned);
}

// A reporter and a deliverer are bound to the generation they were built with. Once the core moves
// on, their calls must leave no trace: no callback, no event and no fallback reason.
TEST(CoreStateTest, StaleGenerationIsSilent) {
  auto core = std::make_shared<CoreState>();
  Recorder recorder;
  recorder.attach(*core);
  // The generation is advanced here first, so current_generation() on the next line gives the
  // deliverer the same number as the reporter.
  const StateReporter report(core, core->advance_generation());
  const EventDeliverer deliver(core, core->current_generation());
  report(ConnectionState::authenticating, ConnectionMode::relayPublisher, "authenticating relay publisher");
  core->advance_generation();
  report(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");
  const Bytes data{6, 10, 0};
  deliver(EventKind::control, data);
  // One below the current generation is the number the reporter holds, so this is the end of the
  // session that was replaced. Its error must not become the fallback reason either.
  finish_session(*core, core->current_generation() - 1, ConnectionMode::relayPublisher,
                 std::unexpected(NativeError::make("late")));
  EXPECT_EQ(recorder.states, (std::vector<Recorder::State>{{2, 1, "authenticating relay publisher"}}));
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(core->stats()->snapshot().fallbackReason, std::nullopt);
}

// An error ends the session as failed (4), keeping the session's mode and using the error's first
// text as reason and fallback. An empty result ends it as disconnected (0) with mode 0, whatever
// mode was passed in. The later clean end does not erase the fallback reason.
TEST(CoreStateTest, SessionEndReportsFailureWithFallbackOrDisconnected) {
  auto core = std::make_shared<CoreState>();
  Recorder recorder;
  recorder.attach(*core);
  const auto generation = core->advance_generation();
  finish_session(*core, generation, ConnectionMode::relayReceiver,
                 std::unexpected(NativeError::make("subscriber auth rejected", "relay said no")));
  finish_session(*core, generation, ConnectionMode::relayPublisher, {});
  EXPECT_EQ(recorder.states,
            (std::vector<Recorder::State>{{4, 2, "subscriber auth rejected"}, {0, 0, "disconnected"}}));
  EXPECT_EQ(core->stats()->snapshot().fallbackReason, "subscriber auth rejected");
}

// Code 0 selects "legacy", 1 selects "media-aware", and 2 is refused. A valid code is also refused
// while the core is connecting, authenticating or connected, and the policy in force then stays as
// it was. After a failure the core is no longer busy and accepts the change.
TEST(CoreStateTest, PolicyCodesAndBusyRule) {
  CoreState core;
  EXPECT_FALSE(core.set_relay_queue_policy(2));
  EXPECT_TRUE(core.set_relay_queue_policy(1));
  EXPECT_EQ(core.stats()->snapshot().queuePolicy, "media-aware");
  for (const auto busy : {ConnectionState::connecting, ConnectionState::authenticating, ConnectionState::connected}) {
    core.report_state(busy, ConnectionMode::relayPublisher, "x");
    EXPECT_FALSE(core.set_relay_queue_policy(0)) << int(std::to_underlying(busy));
    EXPECT_TRUE(core.busy());
  }
  EXPECT_EQ(core.stats()->snapshot().queuePolicy, "media-aware");
  core.report_state(ConnectionState::failed, ConnectionMode::relayPublisher, "x");
  EXPECT_FALSE(core.busy());
  EXPECT_TRUE(core.set_relay_queue_policy(0));
  EXPECT_EQ(core.stats()->snapshot().queuePolicy, "legacy");
}

// An offer needs both the connected state and an installed queue. The first offer has the queue
// but not the state, the second has both, and the last has the state but no queue.
TEST(CoreStateTest, OffersOnlyWhileConnectedWithAQueue) {
  CoreState core;
  auto [sender, receiver] = create_relay_queue(false, RelayQueueConfig::make(4, 1 << 20, std::chrono::seconds(1)),
                                               core.stats(), [](std::string_view) {});
  auto stop = makeStopSignal();
  core.install_session(std::move(sender), std::move(stop.sender));
  const Frame frame = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  EXPECT_FALSE(core.offer(frame, 1));  // state 0
  core.report_state(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");
  EXPECT_TRUE(core.offer(frame, 1));
  core.stop_current_session();
  EXPECT_TRUE(stop.receiver.fired());
  EXPECT_FALSE(core.offer(frame, 1));  // no queue any more
  // One frame was accepted and the test never takes it out, so stopping the session must also
  // bring the depth counter back to 0.
  EXPECT_EQ(core.stats()->queueDepth.load(), 0u);
}

// A superseded session's end (or its late install) must not stop or
// replace the session that superseded it, even when it passed its
// generation check just before the newer connect.
TEST(CoreStateTest, StaleSessionEndLeavesTheNewerSessionAlone) {
  CoreState core;
  auto makeQueue = [&] {
    return create_relay_queue(false, RelayQueueConfig::make(4, 1 << 20, std::chrono::seconds(1)), core.stats(),
                              [](std::string_view) {});
  };
  const auto older = core.advance_generation();
  const auto newer = core.advance_generation();
  auto [newSender, newReceiver] = makeQueue();
  auto newStop = makeStopSignal();
  // Passing the generation ties the queue and stop signal to it, so that later installs and stops
  // can be compared with the session that owns them.
  core.install_session(std::move(newSender), std::move(newStop.sender), newer);

  // The older connect's install arrives last: it is refused and its
  // session told to stop at once.
  auto [oldSender, oldReceiver] = makeQueue();
  auto oldStop = makeStopSignal();
  core.install_session(std::move(oldSender), std::move(oldStop.sender), older);
  EXPECT_TRUE(oldStop.receiver.fired());
  EXPECT_FALSE(newStop.receiver.fired());

  // The older session's end handling stops only its own slots.
  core.stop_session(older);
  EXPECT_FALSE(newStop.receiver.fired());
  core.report_state(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");
  // An accepted offer shows that the newer session's queue is still installed after both the late
  // install and the older session's stop.
  EXPECT_TRUE(core.offer(std::make_shared<const Bytes>(Bytes{1, 2, 3}), 1));

  // With the matching generation, the same call does take effect: the stop signal fires and the
  // queue is gone, so the next offer fails although the state is still connected.
  core.stop_session(newer);
  EXPECT_TRUE(newStop.receiver.fired());
  EXPECT_FALSE(core.offer(std::make_shared<const Bytes>(Bytes{1, 2, 3}), 1));
}

// The generation check and the state store are one step: once a disconnect
// has moved the generation on and reported, a stale session racing on
// another thread cannot put "connected" back (which would refuse every
// later connect as busy).
TEST(CoreStateTest, StaleReportCannotOverwriteTheStateAfterTheGenerationMoved) {
  // The outcome depends on how the two threads interleave, so one round proves little. Repeating
  // it gives the bad ordering many chances to show up.
  for (int round = 0; round < 200; ++round) {
    auto core = std::make_shared<CoreState>();
    const StateReporter stale(core, core->advance_generation());
    // Counts reports that have returned, which lets the main thread know that the session thread
    // is running and has made progress.
    std::atomic<int> reports{0};
    std::atomic<bool> done{false};
    std::thread session([&] {
      while (!done.load()) {
        stale(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");
        reports.fetch_add(1);
      }
    });
    while (reports.load() < 3) std::this_thread::yield();
    const auto generation = core->advance_generation();
    core->report_state_for(generation, ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
    // Waiting for three more returns makes sure that stale reports were tried after the
    // disconnect. If seen is 3, the fourth return may belong to a call that began before the
    // generation moved, but the fifth and sixth belong to calls that began after it.
    const int seen = reports.load();
    while (reports.load() < seen + 3) std::this_thread::yield();
    done = true;
    // The join comes before ASSERT_EQ because a failed assertion returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    session.join();
    ASSERT_EQ(core->stats()->state.load(), 0) << "round " << round;
    EXPECT_FALSE(core->busy());
  }
}

// An abort that is not the runtime's shutdown (a completion lost inside the
// session) must still end the session visibly: a silent end would leave
// the handle "connecting" and refuse every later connect.
TEST(SessionTaskTest, StrayAbortInsideASessionIsReportedAsAFailure) {
  auto runtime = NativeRuntime::create({"test.session-task", "test-ntc-work", "test-ntc-block"});
  ASSERT_TRUE(runtime);
  auto core = std::make_shared<CoreState>();
  const auto generation = core->advance_generation();
  core->report_state(ConnectionState::connecting, ConnectionMode::relayReceiver, "connecting relay receiver");
  std::promise<Recorder::State> reported;
  // The promise accepts one value, and a second set_value would throw. The callback is therefore
  // set after the "connecting" report, leaving the session's end as the report it catches.
  core->set_state_callback(
      [](void* context, std::uint8_t state, std::uint8_t mode, const char* reason) {
        static_cast<std::promise<Recorder::State>*>(context)->set_value({state, mode, reason});
      },
      &reported);
  start_session_task(*runtime, core, generation, ConnectionMode::relayReceiver,
                     [](platform::RunLoop&) -> asio::awaitable<SessionResult> {
                       throw std::system_error(asio::error::operation_aborted);
                       // Never reached, but the co_return makes this lambda a coroutine. The throw
                       // then happens when the session is awaited, not when the lambda is called.
                       co_return SessionResult{};
                     });
  auto future = reported.get_future();
  // The time limit turns a session that ends silently into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto state = future.get();
  EXPECT_EQ(state.state, 4);
  EXPECT_EQ(state.mode, 2);
  EXPECT_FALSE(state.reason.empty());
  EXPECT_FALSE(core->busy());
  // The callback points at the local promise, so it is detached before the runtime shuts down and
  // the promise is destroyed.
  core->clear_callbacks();
  runtime->shutdown();
}

// Types 0x05 to 0x07 share class 6, and types without a class of their own, such as 0x00 and 0xFF,
// fall back to class 1.
TEST(RecordTablesTest, RawPacketQueueClassFollowsTheTypeByte) {
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> table{{0x01, 1}, {0x02, 2}, {0x03, 1}, {0x04, 3}, {0x05, 6},
                                                                 {0x06, 6}, {0x07, 6}, {0x08, 1}, {0x00, 1}, {0xFF, 1}};
  for (const auto& [type, queueClass] : table) EXPECT_EQ(raw_packet_queue_class(type), queueClass) << int(type);
}

// The first byte mostly decides the kind, with two exceptions. For 0x04 the second byte selects 3,
// 4 or 5, and a missing or unknown one gives 3. For 0x08 the next three bytes must be 01 00 FF, so
// a shorter or different record gives no event.
TEST(RecordTablesTest, ReceiverEventKinds) {
  const std::vector<std::pair<Bytes, std::optional<std::uint8_t>>> table{
      {{}, std::nullopt},
      {{0x01, 9}, 1},
      {{0x02}, 2},
      {{0x03, 1}, 2},
      {{0x04}, 3},
      {{0x04, 0x01, '{'}, 3},
      {{0x04, 0x02, '{'}, 4},
      {{0x04, 0x03, '{'}, 5},
      {{0x04, 0x09}, 3},
      {{0x06, 0x0A, 0}, 6},
      {{0x07, 0, 0, 0, 1}, 6},
      {{0x08, 0x01, 0x00, 0xFF}, 2},
      {{0x08, 0x01, 0x00}, std::nullopt},
      {{0x08, 0x02, 0x00, 0xFF}, std::nullopt},
      {{0x08, 0x01, 0x00, 0xFE}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x05, 1}, std::nullopt},
      {{0x09}, std::nullopt},
      {{0xFE}, std::nullopt},
  };
  for (const auto& [record, kind] : table) {
    // Mapping inside the optional keeps "no event" as nullopt, so it compares directly with the
    // table.
    const auto byte = receiver_event_kind(record).transform([](EventKind k) { return std::to_underlying(k); });
    EXPECT_EQ(byte, kind) << (record.empty() ? -1 : int(record[0]));
  }
}

// Nine records produce five typed counts, so some of them, the empty one included, add only to the
// byte total.
TEST(RecordTablesTest, WrittenRecordsCountByType) {
  CoreStats stats;
  for (const Bytes& record : std::vector<Bytes>{{0x01, 0xAA, 0xBB},
                                                {0x02},
                                                {0x03, 1},
                                                {0x04, 1},
                                                {0x05},
                                                {0x06, 10, 0},
                                                {0x07, 0, 0, 0, 0},
                                                {0x08, 1, 0, 0xFF},
                                                {}}) {
    count_written_record(stats, record);
  }
  const auto snapshot = stats.snapshot();
  EXPECT_EQ(snapshot.videoFramesSent, 1u);
  EXPECT_EQ(snapshot.audioFramesSent, 1u);
  EXPECT_EQ(snapshot.sidebandMessagesSent, 1u);
  EXPECT_EQ(snapshot.controlMessagesSent, 2u);
  // The record sizes add up to 21, and each of the nine records, even the empty one, costs 4 bytes
  // more, which makes 57.
  EXPECT_EQ(snapshot.bytesSent, 3u + 1 + 2 + 2 + 1 + 3 + 5 + 4 + 0 + 9 * 4);
}

// Two entry points share the same checks: report_publisher_reverse returns the error, while
// deliver_or_drop_reverse swallows it and counts a drop.
TEST(PublisherReverseTest, ValidRecordsDeliveredMalformedOnesDroppedAndCounted) {
  auto core = std::make_shared<CoreState>();
  Recorder recorder;
  recorder.attach(*core);
  const EventDeliverer deliver(core, core->current_generation());
  auto& stats = *core->stats();

  // A frame of exactly the maximum length must pass, and one byte more must not. The first byte is
  // set because type 0 is not among the types this test shows to be accepted.
  const Bytes longest = [] {
    Bytes bytes(kMaxPublisherReverseFrame, 0);
    bytes[0] = 0x05;
    return bytes;
  }();
  Bytes tooLong = longest;
  tooLong.push_back(0);
  // 0x06 is a valid type, yet alone it fails on length: the length is checked first, and a frame
  // needs at least one byte after its type.
  EXPECT_EQ(report_publisher_reverse(deliver, Bytes{0x06}).error().text, "invalid publisher reverse frame length");
  EXPECT_EQ(report_publisher_reverse(deliver, Bytes{}).error().text, "invalid publisher reverse frame length");
  EXPECT_EQ(report_publisher_reverse(deliver, tooLong).error().text, "invalid publisher reverse frame length");
  EXPECT_EQ(report_publisher_reverse(deliver, Bytes{0x01, 0}).error().text, "invalid publisher reverse frame type");
  EXPECT_TRUE(report_publisher_reverse(deliver, longest).has_value());

  deliver_or_drop_reverse(deliver, stats, Bytes{0x06, 0x0A, 0x00});
  deliver_or_drop_reverse(deliver, stats, Bytes{0x06});
  deliver_or_drop_reverse(deliver, stats, Bytes{0x02, 0x00});
  deliver_or_drop_reverse(deliver, stats, Bytes{});

  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].bytes.size(), kMaxPublisherReverseFrame);
  EXPECT_EQ(recorder.events[1], (Recorder::Event{6, {0x06, 0x0A, 0x00}}));
  // The three drops are the lone 0x06, the 0x02 frame and the empty one. The four rejections made
  // through report_publisher_reverse above are not counted.
  EXPECT_EQ(stats.reverseFramesDropped.load(), 3u);
}

}  // namespace
}  // namespace qel::native::transport_core
