// The relay publisher bridge against the real library and a tiny relay on
// 127.0.0.1.
#include "transport/native/native_relay_publisher_bridge.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "transport/native/native_bridge_test_support.hpp"
#include "support/test_relay.hpp"

namespace qel::transport {
namespace {

using bridge_test::Gate;
using bridge_test::Reports;
using StateReport = std::pair<QUICRelayState, std::optional<std::string>>;
using testing::relay::TestRelay;

// The handler keeps a reference to reports, so the recorder must outlive the bridge. The tests
// declare it first for that reason: locals are destroyed in reverse order, and dropping a
// connected bridge still makes one more report.
void recordStates(NativeRelayPublisherBridge& bridge, Reports<StateReport>& reports) {
  bridge.setOnStateChange([&reports](QUICRelayState state, const std::optional<std::string>& reason) {
    reports.add({state, reason});
  });
}

bool isState(const StateReport& report, QUICRelayState state) { return report.first == state; }

TEST(NativeRelayPublisherBridge, StartsDisconnectedWithZeroCounters) {
  auto bridge = NativeRelayPublisherBridge::create();
  ASSERT_NE(bridge, nullptr);
  EXPECT_NE(bridge->handle(), nullptr);
  EXPECT_EQ(bridge->stats(), NativeRelayPublisherSnapshot{});
  EXPECT_FALSE(bridge->send({}));
  const std::uint8_t record[] = {0x01};
  EXPECT_FALSE(bridge->send(record));  // not connected
}

TEST(NativeRelayPublisherBridge, LibraryStatesAndTextsAreMapped) {
  Reports<StateReport> states;
  auto bridge = NativeRelayPublisherBridge::create();
  recordStates(*bridge, states);
  // The trampolines are called directly with the bridge as context, the way the library would call
  // them. They report before returning, so the entries can be read without a wait. State 7 is
  // outside the known range and becomes disconnected, a null text becomes an absent reason, and a
  // null context is dropped, which leaves two entries from three calls.
  NativeRelayPublisherBridge::stateTrampoline(bridge.get(), 7, nullptr);
  NativeRelayPublisherBridge::stateTrampoline(bridge.get(), 4, "relay said no");
  NativeRelayPublisherBridge::stateTrampoline(nullptr, 3, "ignored");
  const auto entries = states.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].report, (StateReport{QUICRelayState::disconnected, std::nullopt}));
  EXPECT_EQ(entries[1].report, (StateReport{QUICRelayState::failed, "relay said no"}));
  // Bytes 0 to 3 are tried here, while 4 is shown above to mean failed. None of them may give
  // reconnecting.
  for (std::uint8_t byte = 0; byte < 4; ++byte)
    EXPECT_NE(quicRelayStateFromLibrary(byte), QUICRelayState::reconnecting);
}

TEST(NativeRelayPublisherBridge, ConnectsSendsAndCountsThroughTheLibrary) {
  testing::relay::trustRelayCertificate();
  TestRelay relay;
  Reports<StateReport> states;
  auto bridge = NativeRelayPublisherBridge::create();
  recordStates(*bridge, states);
  // Zero means only that the attempt has begun. The connected state comes later through the
  // handler, hence the wait below. The second connect is made at once and refused with -5, and it
  // does not count as an attempt: connectAttempts is still 1 at the end.
  ASSERT_EQ(bridge->connect(relay.url(), "token", "room", 240), 0);
  EXPECT_EQ(bridge->connect(relay.url(), "token", "room", 240), -5);
  ASSERT_TRUE(states.waitFor([](const StateReport& r) { return isState(r, QUICRelayState::connected); }));

  const std::vector<std::uint8_t> record{0x04, 0x01, '{', '}'};
  EXPECT_TRUE(bridge->send(record));
  // Nine bytes are one sentinel, four length bytes and the four bytes of the record. A successful
  // send does not mean the relay has read them yet, so the test waits for the count before it
  // compares the content.
  ASSERT_TRUE(relay.waitUntil([](const TestRelay::Seen& seen) { return seen.persistent.size() >= 9; }));
  // The persistent stream's sentinel, then the record with its length.
  EXPECT_EQ(relay.seen().persistent, (std::vector<std::uint8_t>{0xFE, 0, 0, 0, 4, 0x04, 0x01, '{', '}'}));
  const auto stats = bridge->stats();
  EXPECT_EQ(stats.state, QUICRelayState::connected);
  EXPECT_EQ(stats.connectAttempts, 1u);
}

TEST(NativeRelayPublisherBridge, DroppingAConnectedBridgeReportsOnceMoreAndThenNever) {
  testing::relay::trustRelayCertificate();
  TestRelay relay;
  Reports<StateReport> states;
  {
    auto bridge = NativeRelayPublisherBridge::create();
    recordStates(*bridge, states);
    ASSERT_EQ(bridge->connect(relay.url(), "token", "room", 240), 0);
    ASSERT_TRUE(states.waitFor([](const StateReport& r) { return isState(r, QUICRelayState::connected); }));
  }
  // The bridge is already destroyed here, so whatever its destructor reported is in the list. The
  // last entry carrying this thread's id shows that the report was made during the release itself
  // and not handed to a library thread.
  const auto afterRelease = states.entries();
  ASSERT_FALSE(afterRelease.empty());
  EXPECT_EQ(afterRelease.back().report, (StateReport{QUICRelayState::disconnected, "disconnect requested"}));
  EXPECT_EQ(afterRelease.back().thread, std::this_thread::get_id());
  // The library's threads are gone: the relay sees the connection end and
  // nothing more is reported.
  ASSERT_TRUE(relay.waitUntil([](const TestRelay::Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(states.entries().size(), afterRelease.size());
}

TEST(NativeRelayPublisherBridge, AnOwnerThatClearsItsHandlerFirstHearsNothing) {
  testing::relay::trustRelayCertificate();
  TestRelay relay;
  Reports<StateReport> states;
  auto bridge = NativeRelayPublisherBridge::create();
  recordStates(*bridge, states);
  ASSERT_EQ(bridge->connect(relay.url(), "token", "room", 240), 0);
  ASSERT_TRUE(states.waitFor([](const StateReport& r) { return isState(r, QUICRelayState::connected); }));
  // The count is taken while connected. With the handler still set, the release would add a
  // "disconnect requested" entry, so an equal count at the end shows that clearing it came first.
  const auto before = states.entries().size();
  bridge->setOnStateChange(nullptr);
  bridge->disconnect();
  bridge.reset();
  EXPECT_EQ(states.entries().size(), before);
}

// As for the core bridge: a release from the owner's thread while a library
// thread is inside the handler waits for the handler, and the handle is
// destroyed on the owner's thread, never left to the library's own.
TEST(NativeRelayPublisherBridge, ReleaseWaitsForARunningCallbackAndNeverLeavesItToAWorker) {
  testing::relay::trustRelayCertificate();
  TestRelay relay;
  Gate gate;
  std::atomic<bool> handlerReturned{false};
  std::atomic<bool> released{false};
  std::atomic<int> callsAfterRelease{0};
  std::thread::id handlerThread;
  auto bridge = NativeRelayPublisherBridge::create();
  bridge->setOnStateChange([&](QUICRelayState state, const std::optional<std::string>&) {
    // This check stands before the state filter so that a late report of any state is counted, not
    // just a connected one.
    if (released) ++callsAfterRelease;
    if (state != QUICRelayState::connected) return;
    // A plain thread id is enough: it is written before hold() takes the gate's mutex and read
    // after waitUntilHeld() has taken the same mutex, which orders the two accesses.
    handlerThread = std::this_thread::get_id();
    gate.hold();
    handlerReturned = true;
  });
  ASSERT_EQ(bridge->connect(relay.url(), "token", "room", 240), 0);
  ASSERT_TRUE(gate.waitUntilHeld());
  EXPECT_NE(handlerThread, std::this_thread::get_id());

  bool handlerHadReturned = false;
  // The release needs a thread of its own. It may block until the handler returns, and the handler
  // cannot return before gate.open(), so a reset on this thread would wait for itself.
  std::thread owner([&] {
    bridge.reset();
    // Read straight after the reset, before anything else can delay this thread, so the value
    // tells whether the handler had finished by the time the release returned.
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
