// The relay publisher library through its C interface only, linked as the
// shared library the application loads, against a relay on 127.0.0.1.
#include "qel_native_relay_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_relay.hpp"

namespace {

using qel::testing::relay::StateLog;
using qel::testing::relay::StateReport;
using qel::testing::relay::TestRelay;
using Seen = TestRelay::Seen;

// Holds the raw handle that the C interface hands out, so the fixture must destroy it itself. The
// log is registered before any call that could report.
class RelayPublisherAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::testing::relay::trustRelayCertificate();
    handle = native_relay_publisher_create();
    ASSERT_NE(handle, nullptr);
    native_relay_publisher_set_state_callback(handle, &StateLog::record, &log);
  }
  // Also runs after a test that has destroyed the handle and set it to null, since destroy ignores
  // null.
  void TearDown() override { native_relay_publisher_destroy(handle); }

  NativeRelayPublisherStats stats() {
    NativeRelayPublisherStats out{};
    EXPECT_TRUE(native_relay_publisher_get_stats(handle, &out));
    return out;
  }

  RelayPublisherHandle* handle = nullptr;
  StateLog log;
};

// Calls each function with a null handle: connect answers -1, the bool functions answer false, and
// the void ones must simply return.
TEST(RelayPublisherAbi, NullHandleIsIgnoredEverywhere) {
  const std::uint8_t byte = 1;
  NativeRelayPublisherStats stats{};
  EXPECT_EQ(native_relay_publisher_connect(nullptr, "https://127.0.0.1:1", "t", "r", 0), -1);
  EXPECT_FALSE(native_relay_publisher_send(nullptr, &byte, 1));
  EXPECT_FALSE(native_relay_publisher_get_stats(nullptr, &stats));
  native_relay_publisher_set_state_callback(nullptr, nullptr, nullptr);
  native_relay_publisher_disconnect(nullptr);
  native_relay_publisher_clear_callbacks(nullptr);
  native_relay_publisher_destroy(nullptr);
}

TEST_F(RelayPublisherAbiTest, StatsNeedsAPlaceToWrite) {
  EXPECT_FALSE(native_relay_publisher_get_stats(handle, nullptr));
}

// Each call leaves more than one argument null to pin the order of the checks. With URL and token
// both null the answer is -2, with token and room null it is -3, and with only the room null it is
// -4.
TEST_F(RelayPublisherAbiTest, UrlIsCheckedBeforeToken) {
  EXPECT_EQ(native_relay_publisher_connect(handle, nullptr, nullptr, "r", 0), -2);
  EXPECT_EQ(native_relay_publisher_connect(handle, "https://127.0.0.1:1", nullptr, nullptr, 0), -3);
  EXPECT_EQ(native_relay_publisher_connect(handle, "https://127.0.0.1:1", "t", nullptr, 0), -4);
  // Refused arguments show up in the return code only and never reach the callback.
  EXPECT_TRUE(log.reports().empty());
}

TEST_F(RelayPublisherAbiTest, PublishesAndDisconnects) {
  TestRelay relay;
  ASSERT_EQ(native_relay_publisher_connect(handle, relay.url().c_str(), "tok", "rm", 0), 0);
  ASSERT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_CONNECTED));
  // A connect while a session is up answers -5 and, as the stats below show, is not counted as an
  // attempt.
  EXPECT_EQ(native_relay_publisher_connect(handle, relay.url().c_str(), "tok", "rm", 0), -5);
  const std::uint8_t frame[] = {0x01, 0xAA, 0xBB};
  ASSERT_TRUE(native_relay_publisher_send(handle, frame, sizeof frame));
  const std::vector<std::uint8_t> expected{0xFE, 0x00, 0x00, 0x00, 0x03, 0x01, 0xAA, 0xBB};
  ASSERT_TRUE(relay.waitUntil([&](const Seen& seen) { return seen.persistent == expected; }));
  EXPECT_EQ(relay.seen().auth, (std::vector<std::uint8_t>{0x03, 0x00, 0x03, 't', 'o', 'k', 0x00, 0x02, 'r', 'm'}));

  native_relay_publisher_disconnect(handle);
  // The new state can be read as soon as disconnect returns, before the relay has seen the close.
  EXPECT_EQ(stats().state, NATIVE_RELAY_PUBLISHER_DISCONNECTED);
  EXPECT_EQ(stats().connectAttempts, 1u);
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
  EXPECT_EQ(relay.seen().closed->reason, "disconnect");
  // Plain numbers instead of the constants, so a renumbering of the states, which would break
  // programs already built against the library, fails here.
  EXPECT_EQ(log.reports(),
            (std::vector<StateReport>{
                {1, "connecting"}, {2, "authenticating"}, {3, "connected"}, {0, "disconnect requested"}}));
}

// No limits are set in this test, so it waits out the library's own bound for the auth step.
TEST_F(RelayPublisherAbiTest, SilentRelayFailsAfterTheAuthStepBound) {
  TestRelay relay(TestRelay::Reply::silent);
  ASSERT_EQ(native_relay_publisher_connect(handle, relay.url().c_str(), "t", "r", 0), 0);
  ASSERT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_FAILED));
  EXPECT_EQ(log.reports().back(), (StateReport{4, "publisher auth response read failed"}));
}

// A clear that waited for the running callback to finish would wait for itself here and hang. The
// first disconnect reports even though nothing was ever connected; the second finds no callback,
// so the log holds one entry.
TEST_F(RelayPublisherAbiTest, ClearCallbacksInsideTheCallbackReturnsAtOnce) {
  log.onReport = [this](std::uint8_t) { native_relay_publisher_clear_callbacks(handle); };
  native_relay_publisher_disconnect(handle);
  native_relay_publisher_disconnect(handle);
  EXPECT_EQ(log.reports(), (std::vector<StateReport>{{0, "disconnect requested"}}));
}

TEST_F(RelayPublisherAbiTest, DestroyMidSessionReportsNothing) {
  TestRelay relay;
  ASSERT_EQ(native_relay_publisher_connect(handle, relay.url().c_str(), "t", "r", 0), 0);
  ASSERT_TRUE(log.waitForState(NATIVE_RELAY_PUBLISHER_CONNECTED));
  const std::uint8_t frame[] = {0x02, 0x00};
  ASSERT_TRUE(native_relay_publisher_send(handle, frame, sizeof frame));
  const auto before = log.reports().size();
  native_relay_publisher_destroy(handle);
  // Keeps TearDown from destroying the same handle twice.
  handle = nullptr;
  // Checked right after destroy returns, so no report may still be on its way at that point.
  EXPECT_EQ(log.reports().size(), before);
  ASSERT_TRUE(relay.waitUntil([](const Seen& seen) { return seen.closed.has_value(); }));
}

}  // namespace
