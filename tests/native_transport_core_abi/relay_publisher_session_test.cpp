// The publisher session against a tiny relay on 127.0.0.1: authentication,
// the bytes of the persistent stream, the counters, reverse records from
// datagrams and streams, and the close on stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abi_test_support.hpp"
#include "qel_native_transport_core.h"
#include "platform/data/json_object_reader.hpp"

namespace qel::abi_test {
namespace {

class RelayPublisherSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { trustRelayIdentity(); }

  std::string url(const TestRelay& relay) const { return "https://127.0.0.1:" + std::to_string(relay.port()); }

  // Connects and waits for the connected report.
  void connect(Handle& h, TestRelay& relay) {
    ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, url(relay).c_str(), "token", "room", 16), 0);
    ASSERT_TRUE(h.recorder.waitForState(3, "relay publisher connected"));
  }

  // Bytes the relay has on the persistent stream so far.
  static bool persistentHolds(TestRelay& relay, std::size_t size) {
    return relay.waitFor([size](const auto& connections) {
      return !connections.empty() && !connections[0].uniStreams.empty() && connections[0].uniStreams[0].size() >= size;
    });
  }
};

TEST_F(RelayPublisherSessionTest, AuthenticatesAndWritesLengthPrefixedRecordsAndCountsThem) {
  TestRelay relay("qel-relay", 0x01);
  Handle h;
  connect(h, relay);
  const auto states = h.recorder.states();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[1].reason, "authenticating relay publisher");
  EXPECT_EQ(states[1].state, 2);
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].auth; }),
            concat({{0x03, 0x00, 0x05}, bytesOf("token"), {0x00, 0x04}, bytesOf("room")}));

  const Bytes small{0x01, 0xAA, 0xBB};
  ASSERT_TRUE(native_transport_core_send_raw_packet(h.handle, small.data(), small.size()));
  Bytes video(1000, 0x55);
  video[0] = 0x01;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(native_transport_core_send_video_packet(h.handle, video.data(), video.size()));
  const Bytes metadata{'{', '}'};
  ASSERT_TRUE(native_transport_core_send_metadata(h.handle, metadata.data(), metadata.size()));

  const Bytes expected = concat({{0xFE},
                                 u32be(3),
                                 small,
                                 u32be(1000),
                                 video,
                                 u32be(1000),
                                 video,
                                 u32be(1000),
                                 video,
                                 u32be(4),
                                 {0x04, 0x01, '{', '}'}});
  ASSERT_TRUE(persistentHolds(relay, expected.size()));
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].uniStreams[0]; }), expected);

  // Counted after each write completed.
  ASSERT_TRUE(h.waitForStats([](const auto& stats) { return stats.sidebandMessagesSent == 1; }));
  const auto stats = h.stats();
  EXPECT_EQ(stats.videoFramesSent, 4u);
  EXPECT_EQ(stats.sidebandMessagesSent, 1u);
  EXPECT_EQ(stats.bytesSent, 7u + 3012u + 8u);
  EXPECT_NE(h.json().find("\"currentWinner\":\"relay-v3-publisher\""), std::string::npos);
}

TEST_F(RelayPublisherSessionTest, ReverseRecordsReachTheHostAndMalformedOnesAreDropped) {
  TestRelay relay("qel-relay", 0x01);
  Handle h;
  connect(h, relay);

  // Malformed: 1 byte, wrong type, an empty stream, a wrong-type stream.
  relay.sendDatagram(0, {0x06});
  relay.sendDatagram(0, {0x01, 0x00});
  relay.openUni(0, {}, true);
  relay.openUni(0, {0x02, 0x00}, true);
  // Valid ones after them still arrive: the session went on.
  relay.sendDatagram(0, {0x06, 0x0A, 0x00});
  relay.openUni(0, {0x07, 0, 0, 0, 9}, true);
  ASSERT_TRUE(h.recorder.waitForEvents(2));

  const auto events = h.recorder.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event.kind, 6);
  const bool datagramFirst = events[0].bytes.size() == 3;
  EXPECT_EQ(events[datagramFirst ? 0 : 1].bytes, (Bytes{0x06, 0x0A, 0x00}));
  EXPECT_EQ(events[datagramFirst ? 1 : 0].bytes, (Bytes{0x07, 0, 0, 0, 9}));
  EXPECT_EQ(h.stats().state, 3);

  // The two datagrams came first; the streams may still be in their reads.
  for (int spin = 0; spin < 1000 && h.json().find("\"reverseFramesDropped\":4") == std::string::npos; ++spin) {
    relay.sendDatagram(0, {0x05, 0x00});  // delivered too: keeps the exchange going until the count is in
    ASSERT_TRUE(h.recorder.waitForEvents(events.size() + spin + 1));
  }
  EXPECT_NE(h.json().find("\"reverseFramesDropped\":4"), std::string::npos) << h.json();
  EXPECT_EQ(h.stats().state, 3);
}

TEST_F(RelayPublisherSessionTest, SeventeenthReverseStreamWaitsForAFreeRead) {
  TestRelay relay("qel-relay", 0x01);
  Handle h;
  connect(h, relay);

  std::vector<std::shared_ptr<platform::quic::QuicStream>> open;
  for (int i = 0; i < 16; ++i) open.push_back(relay.openUni(0, {0x06}, false));
  relay.openUni(0, {0x06, 0x0A, 0x11}, true);
  // A marker on the same connection after the 17th: once it is here, the
  // 17th stream's bytes are here too, but its read has not started.
  relay.sendDatagram(0, {0x06, 0x0A, 0x7F});
  ASSERT_TRUE(h.recorder.waitForEvents(1));
  ASSERT_EQ(h.recorder.events().size(), 1u);
  EXPECT_EQ(h.recorder.events()[0].bytes, (Bytes{0x06, 0x0A, 0x7F}));

  relay.send(open[3], {0x0A, 0x03}, true);
  ASSERT_TRUE(h.recorder.waitForEvents(3));
  const auto events = h.recorder.events();
  std::vector<Bytes> delivered{events[1].bytes, events[2].bytes};
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<Bytes>{{0x06, 0x0A, 0x03}, {0x06, 0x0A, 0x11}}));
}

TEST_F(RelayPublisherSessionTest, ReverseStreamsUpToSixtyFourKibibytesAreDelivered) {
  TestRelay relay("qel-relay", 0x01);
  Handle h;
  connect(h, relay);

  Bytes longest(65536, 0x33);
  longest[0] = 0x05;
  Bytes tooLong = longest;
  tooLong.push_back(0x33);
  relay.openUni(0, tooLong, true);
  relay.openUni(0, longest, true);
  ASSERT_TRUE(h.recorder.waitForEvents(1));
  relay.sendDatagram(0, {0x06, 0x0A, 0x7F});
  ASSERT_TRUE(h.recorder.waitForEvents(2));
  for (const auto& event : h.recorder.events()) EXPECT_NE(event.bytes.size(), tooLong.size());
  EXPECT_EQ(h.recorder.events()[0].bytes, longest);
  // Too long is the stream's failure, dropped without counting as malformed.
  EXPECT_EQ(h.stats().state, 3);
}

TEST_F(RelayPublisherSessionTest, StopWhileConnectedFinishesTheStreamAndClosesWithDisconnect) {
  TestRelay relay("qel-relay", 0x01);
  Handle h;
  connect(h, relay);
  ASSERT_TRUE(persistentHolds(relay, 1));

  native_transport_core_disconnect(h.handle);
  ASSERT_TRUE(relay.waitFor([](const auto& c) { return c[0].closed.has_value(); }));
  const auto closed = relay.inspect([](const auto& c) { return *c[0].closed; });
  ASSERT_TRUE(closed.closeCode.has_value());
  EXPECT_EQ(closed.closeCode->space, platform::quic::QuicCloseCode::Space::application);
  EXPECT_EQ(closed.closeCode->code, 0u);
  EXPECT_EQ(closed.reason, "disconnect");
  EXPECT_EQ(h.recorder.states().back().reason, "disconnect requested");
}

TEST_F(RelayPublisherSessionTest, RejectedAuthenticationFailsTheSession) {
  TestRelay relay("qel-relay", 0x00);
  Handle h;
  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, url(relay).c_str(), "token", "room", 0), 0);
  ASSERT_TRUE(h.recorder.waitForState(4));
  const auto last = h.recorder.states().back();
  EXPECT_EQ(last.mode, 1);
  EXPECT_EQ(last.reason, "publisher auth rejected");
  EXPECT_NE(h.json().find("\"fallbackReason\":\"publisher auth rejected\""), std::string::npos);
}

TEST_F(RelayPublisherSessionTest, SilentRelayFailsAuthenticationAfterItsStepLimit) {
  // A relay that never answers must not hold the session in
  // "authenticating" for ever: each authentication step has a 3 s limit.
  TestRelay relay("qel-relay", std::nullopt);
  Handle h;
  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, url(relay).c_str(), "token", "room", 0), 0);
  ASSERT_TRUE(h.recorder.waitForState(2, "authenticating relay publisher"));
  ASSERT_TRUE(h.recorder.waitForState(4));
  EXPECT_EQ(h.recorder.states().back().reason, "publisher auth response read failed");
}

}  // namespace
}  // namespace qel::abi_test
