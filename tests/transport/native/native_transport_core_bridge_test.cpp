// The transport core bridge against the real library; a tiny relay on
// 127.0.0.1 where a real session shows something.
#include "transport/native/native_transport_core_bridge.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "transport/native/native_bridge_test_support.hpp"
#include "support/test_relay.hpp"

namespace qel::transport {
namespace {

using bridge_test::Gate;
using bridge_test::Reports;
using State = NativeTransportState;
using Mode = NativeTransportMode;
using StateReport = std::tuple<State, Mode, std::optional<std::string>>;
using testing::relay::TestRelay;

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one. A null bridge is therefore recorded as a failure but still handed to
// the caller.
std::shared_ptr<NativeTransportCoreBridge> makeBridge(NativeTransportRole role) {
  auto bridge = NativeTransportCoreBridge::create(role, NativeRelayQueuePolicy::legacy);
  EXPECT_NE(bridge, nullptr);
  return bridge;
}

// The recorder is captured by reference and has to outlive the bridge, so each test that uses it
// declares the recorder first.
void recordStates(NativeTransportCoreBridge& bridge, Reports<StateReport>& reports) {
  bridge.setOnStateChange([&reports](State state, Mode mode, const std::optional<std::string>& reason) {
    reports.add({state, mode, reason});
  });
}

// The fields are the preferred mode, the relay URL, the token, the room and the capacity. Tests
// that need an odd value in one of them write the options out themselves.
NativeTransportConnectOptions relayOptions(Mode preferred, std::string url) {
  return {preferred, std::move(url), "publisher-token", "room", 240};
}

TEST(NativeTransportCoreBridge, ConnectsAsItsOwnRoleWhateverRelayModeIsPreferred) {
  Reports<StateReport> states;
  auto bridge = makeBridge(NativeTransportRole::receiver);
  recordStates(*bridge, states);
  // Nothing listens there; only the first report (made inside connect) matters.
  ASSERT_TRUE(bridge->connect(relayOptions(Mode::relayPublisher, "https://127.0.0.1:9")));
  // No wait is needed, because the report is made on this thread before connect returns. at(0)
  // throws if there is none, which fails the test instead of reading past the end. The preferred
  // mode was relayPublisher, but the bridge's receiver role decides and the report says
  // relayReceiver.
  const auto first = states.entries().at(0);
  EXPECT_EQ(std::get<0>(first.report), State::connecting);
  EXPECT_EQ(std::get<1>(first.report), Mode::relayReceiver);
  EXPECT_EQ(first.thread, std::this_thread::get_id());
  EXPECT_EQ(bridge->currentWinner(), NativeTransportWinner::relay);
}

TEST(NativeTransportCoreBridge, DirectPathIsUnsupportedWithTheCoresOwnSentence) {
  auto bridge = makeBridge(NativeTransportRole::receiver);
  // The mode alone leads to the refusal, so the relay fields can stay empty. The refused connect
  // also leaves its description behind as the fallback reason, which the last check reads.
  const auto result = bridge->connect({Mode::directP2P, "", "", "", 0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NativeTransportCoreError::Kind::unsupported);
  EXPECT_FALSE(result.error().description().empty());
  EXPECT_EQ(bridge->fallbackReason(), result.error().description());
}

TEST(NativeTransportCoreBridge, ArgumentsTheCoreRefusesAndASecondConnectAreErrors) {
  testing::relay::trustRelayCertificate();
  TestRelay relay(TestRelay::Reply::silent);
  auto bridge = makeBridge(NativeTransportRole::publisher);

  // The byte 0xFF never occurs in valid UTF-8, so the token cannot be passed on as text. The
  // refusal leaves the bridge free, as the next connect on it succeeds.
  const auto notUtf8 = bridge->connect({Mode::relayPublisher, relay.url(), "\xff", "room", 0});
  ASSERT_FALSE(notUtf8);
  EXPECT_EQ(notUtf8.error(), NativeTransportCoreError::invalidArgument());

  // A capacity below 1 is raised, not refused.
  ASSERT_TRUE(bridge->connect({Mode::relayPublisher, relay.url(), "token", "room", -5}));
  // No state is awaited before this call: an attempt that is still connecting already makes the
  // bridge busy.
  const auto second = bridge->connect(relayOptions(Mode::relayPublisher, relay.url()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), NativeTransportCoreError::busy());
  EXPECT_EQ(second.error().description(), "native transport is already connecting or connected");
}

TEST(NativeTransportCoreBridge, SendsRefuseEmptyBytesAndFailWhileNotConnected) {
  auto bridge = makeBridge(NativeTransportRole::publisher);
  const std::vector<std::uint8_t> record{0x01, 0x02};
  // The bridge is not connected in any of these calls. Empty input still gives invalidArgument and
  // not sendFailed, so the argument check comes before the connection check.
  EXPECT_EQ(bridge->sendVideo({}, 0, 0).error(), NativeTransportCoreError::invalidArgument());
  EXPECT_EQ(bridge->sendVideo(record, 0, 0).error(), NativeTransportCoreError::sendFailed());
  EXPECT_EQ(bridge->sendRawRelayPacket(record).error(), NativeTransportCoreError::sendFailed());
  EXPECT_EQ(bridge->sendControlJSON("").error(), NativeTransportCoreError::invalidArgument());
}

TEST(NativeTransportCoreBridge, InboundSignalingReachesOnEventAndThenOnSignalingOutbound) {
  std::vector<std::string> calls;
  auto bridge = makeBridge(NativeTransportRole::receiver);
  bridge->setOnEvent([&](const NativeTransportEvent& event) {
    calls.push_back("event " + std::to_string(int(event.type)) + " " +
                    std::string(event.payload->begin(), event.payload->end()));
  });
  bridge->setOnSignalingOutbound([&](const std::string& text) { calls.push_back("signaling " + text); });
  // Both handlers run inside this call, so the plain vector needs no lock and can be compared
  // right after it. One inbound message gives two calls in a fixed order: the event with type 7,
  // which is signaling, and then the text.
  ASSERT_TRUE(bridge->handleSignalingInboundJSON(R"({"t":1})"));
  EXPECT_EQ(calls, (std::vector<std::string>{R"(event 7 {"t":1})", R"(signaling {"t":1})"}));
  EXPECT_EQ(bridge->stats().inboundSignalingMessages, 1u);
}

TEST(NativeTransportCoreBridge, CallbacksMapWhatTheCoreMayReport) {
  Reports<StateReport> states;
  std::vector<NativeTransportEvent> events;
  std::vector<std::string> signaling;
  auto bridge = makeBridge(NativeTransportRole::receiver);
  recordStates(*bridge, states);
  bridge->setOnEvent([&](const NativeTransportEvent& event) { events.push_back(event); });
  bridge->setOnSignalingOutbound([&](const std::string& text) { signaling.push_back(text); });

  const std::uint8_t bytes[] = {0x06, 0x0A, 0x02};
  // An unknown event type does not lose its data: type 9 arrives as unknown with its three bytes
  // intact. The next call shows that a null pointer with length 0 gives an empty payload, which is
  // still there to be dereferenced.
  NativeTransportCoreBridge::eventTrampoline(bridge.get(), 9, bytes, sizeof bytes);
  NativeTransportCoreBridge::eventTrampoline(bridge.get(), 3, nullptr, 0);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. The event is still delivered
  // with its raw byte, and only the conversion to signalling text is dropped.
  const std::uint8_t notUtf8[] = {0xC3};
  NativeTransportCoreBridge::eventTrampoline(bridge.get(), 7, notUtf8, sizeof notUtf8);
  // A null context reaches no bridge, so the four calls leave three events.
  NativeTransportCoreBridge::eventTrampoline(nullptr, 1, bytes, sizeof bytes);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, NativeTransportEventType::unknown);
  EXPECT_EQ(*events[0].payload, std::vector<std::uint8_t>(bytes, bytes + 3));
  EXPECT_EQ(events[1].type, NativeTransportEventType::metadata);
  EXPECT_TRUE(events[1].payload->empty());
  EXPECT_EQ(events[2].type, NativeTransportEventType::signaling);
  EXPECT_TRUE(signaling.empty());  // not UTF-8: no signalling text

  // State 7 and mode 9 are both out of range and fall back separately, to disconnected and idle.
  // The null reason becomes an absent one, not an empty string.
  NativeTransportCoreBridge::stateTrampoline(bridge.get(), 7, 9, nullptr);
  ASSERT_EQ(states.entries().size(), 1u);
  EXPECT_EQ(states.entries()[0].report, (StateReport{State::disconnected, Mode::idle, std::nullopt}));
  // The reason of the last report is what fallbackReason falls back to.
  NativeTransportCoreBridge::stateTrampoline(bridge.get(), 4, 2, "gone");
  EXPECT_EQ(bridge->fallbackReason(), "gone");
}

TEST(NativeTransportCoreBridge, FallbackReasonIsTheSessionErrorUntilTheNextConnectSucceeds) {
  testing::relay::trustRelayCertificate();
  Reports<StateReport> states;
  auto bridge = makeBridge(NativeTransportRole::publisher);
  recordStates(*bridge, states);
  {
    // The refusing relay lives only in this block and is gone before the accepting one starts. The
    // bridge outlives both, since the test is about what it carries over from one session to the
    // next.
    TestRelay refusing(TestRelay::Reply::reject);
    ASSERT_TRUE(bridge->connect(relayOptions(Mode::relayPublisher, refusing.url())));
    ASSERT_TRUE(states.waitFor([](const StateReport& r) { return std::get<0>(r) == State::failed; }));
  }
  const auto failure = bridge->fallbackReason();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->empty());
  EXPECT_EQ(bridge->stats().state, State::failed);

  TestRelay accepting;
  // A failed session does not count as busy, so the same bridge can connect again without being
  // recreated.
  ASSERT_TRUE(bridge->connect(relayOptions(Mode::relayPublisher, accepting.url())));
  ASSERT_TRUE(states.waitFor([](const StateReport& r) { return std::get<0>(r) == State::connected; }));
  const auto entries = states.entries();
  // The successful connect has cleared the session error, so the reason now comes from the last
  // state report. The next check makes sure that the old failure text is not what is returned.
  EXPECT_EQ(bridge->fallbackReason(), std::get<2>(entries.back().report));
  EXPECT_NE(bridge->fallbackReason(), failure);
  EXPECT_EQ(bridge->stats().mode, Mode::relayPublisher);

  const std::vector<std::uint8_t> record{0x04, 0x01, '{', '}'};
  EXPECT_TRUE(bridge->sendRawRelayPacket(record));
}

// Releasing the last reference from the owner's thread while a core worker is
// inside the bridge's handler: the release waits for the handler and the
// handle is destroyed on the owner's thread. (A reference taken by the
// callback itself would have made the worker the last owner, destroying the
// handle from its own runtime: a hang.)
TEST(NativeTransportCoreBridge, ReleaseWaitsForARunningCallbackAndNeverLeavesItToAWorker) {
  testing::relay::trustRelayCertificate();
  TestRelay relay;
  Gate gate;
  std::atomic<bool> handlerReturned{false};
  std::atomic<int> callsAfterRelease{0};
  std::atomic<bool> released{false};
  std::thread::id handlerThread;
  auto bridge = makeBridge(NativeTransportRole::publisher);
  // The handler refers to the gate, the flags and the thread id, so the bridge is declared after
  // them all and would be destroyed before them even if the test ended early.
  bridge->setOnStateChange([&](State state, Mode, const std::optional<std::string>&) {
    if (released) ++callsAfterRelease;
    if (state != State::connected) return;
    handlerThread = std::this_thread::get_id();
    gate.hold();
    handlerReturned = true;
  });
  ASSERT_TRUE(bridge->connect(relayOptions(Mode::relayPublisher, relay.url())));
  // Once this returns, a core worker is known to be inside the handler and stays there until the
  // gate opens. The gate's mutex also makes the handlerThread value written before hold() visible
  // here.
  ASSERT_TRUE(gate.waitUntilHeld());
  EXPECT_NE(handlerThread, std::this_thread::get_id());

  bool handlerHadReturned = false;
  // The reset may block until the handler leaves, so it runs on a second thread while this one
  // stays free to open the gate.
  std::thread owner([&] {
    bridge.reset();
    handlerHadReturned = handlerReturned;
    released = true;
  });
  gate.open();
  owner.join();
  EXPECT_TRUE(handlerHadReturned);
  EXPECT_EQ(callsAfterRelease, 0);
}

}  // namespace
}  // namespace qel::transport
