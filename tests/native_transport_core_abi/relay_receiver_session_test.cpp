// The receiver session against a tiny subscriber relay on 127.0.0.1:
// authentication, records on every carrier with their event kinds, the end
// of a session on a bad stream and the reconnect after it, and the reverse
// frames the host sends back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abi_test_support.hpp"
#include "qel_native_transport_core.h"
#include "platform/data/json_object_reader.hpp"

namespace qel::abi_test {
namespace {

// Checks the receiving side of a handle by playing the relay's part over loopback. A test starts a
// TestRelay, connects a Handle to it, then acts on the relay's first connection by index 0 and
// reads the outcome from three places: the recorder's states and events, the handle's statistics,
// and what the relay itself stored. Work crosses threads and a socket, so a wait comes before a
// check on anything that arrives later. The accepted cases go through connect(), while the
// rejected one makes the call itself because it never reaches state 3.
class RelayReceiverSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { trustRelayIdentity(); }

  // The receiver adds one to the URL's port.
  static std::string url(const TestRelay& relay) { return "https://127.0.0.1:" + std::to_string(relay.port() - 1); }
  static void connect(Handle& h, TestRelay& relay) {
    // A return of 0 says only that the request was taken. The outcome arrives later through the
    // state callback, so the wait below is what makes the connection usable for the tests.
    ASSERT_EQ(native_transport_core_connect_relay_receiver(h.handle, url(relay).c_str(), "token", "room"), 0);
    ASSERT_TRUE(h.recorder.waitForState(3, "relay receiver connected over relay protocol v2"));
  }
};

TEST_F(RelayReceiverSessionTest, RejectedAuthenticationIsNotRetried) {
  // The second argument is the relay's answer to authentication: 0x00 refuses, 0x01 in the other
  // tests accepts.
  TestRelay relay("qel-relay-sub", 0x00);
  Handle h;
  ASSERT_EQ(native_transport_core_connect_relay_receiver(h.handle, url(relay).c_str(), "token", "room"), 0);
  ASSERT_TRUE(h.recorder.waitForState(4));
  const auto states = h.recorder.states();
  EXPECT_EQ(states.back().reason, "subscriber auth rejected");
  EXPECT_EQ(states.back().mode, 2);
  // One connection and one counted attempt show that a refusal is final, unlike the session end
  // further down, which leads to a second connection.
  EXPECT_EQ(relay.inspect([](const auto& c) { return c.size(); }), 1u);
  // After the leading 0x02 each text has a two-byte big-endian length: 0x00 0x05 for the five
  // bytes of "token", 0x00 0x04 for "room".
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].auth; }),
            concat({{0x02, 0x00, 0x05}, bytesOf("token"), {0x00, 0x04}, bytesOf("room")}));
  EXPECT_EQ(h.stats().connectAttempts, 1u);
}

TEST_F(RelayReceiverSessionTest, RecordsOnEveryCarrierAreDeliveredByKind) {
  TestRelay relay("qel-relay-sub", 0x01);
  Handle h;
  connect(h, relay);
  EXPECT_NE(h.json().find("\"currentWinner\":\"relay-v2-receiver\""), std::string::npos);

  relay.sendDatagram(0, {0x05, 0x00});  // never delivered
  relay.sendDatagram(0, {0x01, 0x10});
  relay.openUni(0, {0x04, 0x02, '{', '}'}, true);
  // The stream opens with 0xFE and then carries records behind four-byte lengths. It is left
  // unfinished, so its four records have to be delivered as they complete, not when the stream
  // ends.
  const auto persistent = relay.openUni(0,
                                        concat({{0xFE},
                                                u32be(2),
                                                {0x04, 0x01},
                                                u32be(1),
                                                {0x04},
                                                u32be(4),
                                                {0x08, 0x01, 0x00, 0xFF},
                                                u32be(2),
                                                {0x03, 0x01}}),
                                        false);
  relay.openUni(0, {0x06, 0x0A, 0x00}, true);
  // Seven is one datagram, the 0x04 0x02 stream, four persistent records and the 0x06 stream.
  ASSERT_TRUE(h.recorder.waitForEvents(7));

  const auto events = h.recorder.events();
  ASSERT_EQ(events.size(), 7u);
  std::vector<std::pair<std::uint8_t, Bytes>> got;
  for (const auto& event : events) got.emplace_back(event.kind, event.bytes);
  // Separate carriers may overtake each other, so the full comparison uses a sorted copy, while
  // got keeps the arrival order for the check after it.
  auto sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // The first byte alone does not settle the kind: 0x04 0x01 and a lone 0x04 come as kind 3, but
  // 0x04 0x02 comes as kind 4.
  const std::vector<std::pair<std::uint8_t, Bytes>> expected{
      {1, {0x01, 0x10}}, {2, {0x03, 0x01}},           {2, {0x08, 0x01, 0x00, 0xFF}}, {3, {0x04}},
      {3, {0x04, 0x01}}, {4, {0x04, 0x02, '{', '}'}}, {6, {0x06, 0x0A, 0x00}},
  };
  EXPECT_EQ(sorted, expected);
  // The persistent stream's records keep their order.
  std::vector<Bytes> fromPersistent;
  for (const auto& [kind, bytes] : got) {
    // The 0x04 records are matched whole, since the one sent on its own stream also starts with
    // 0x04 and has no fixed place in this order.
    if (bytes == Bytes{0x04, 0x01} || bytes == Bytes{0x04} || bytes[0] == 0x08 || bytes[0] == 0x03)
      fromPersistent.push_back(bytes);
  }
  EXPECT_EQ(fromPersistent, (std::vector<Bytes>{{0x04, 0x01}, {0x04}, {0x08, 0x01, 0x00, 0xFF}, {0x03, 0x01}}));
  EXPECT_EQ(h.stats().state, 3);
}

TEST_F(RelayReceiverSessionTest, InvalidPersistentLengthEndsTheSessionAndItReconnects) {
  TestRelay relay("qel-relay-sub", 0x01);
  Handle h;
  connect(h, relay);

  relay.openUni(0, concat({{0xFE}, u32be(0)}), false);
  ASSERT_TRUE(h.recorder.waitForState(1, "relay receiver disconnected: invalid persistent relay frame length 0"));
  ASSERT_TRUE(h.recorder.waitForState(1, "reconnecting relay receiver"));
  // The old connection keeps index 0 and the new one is added as index 1, so the two can be told
  // apart.
  ASSERT_TRUE(relay.waitFor([](const auto& c) { return c.size() == 2 && c[0].closed.has_value(); }));
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].closed->reason; }), "session ended");
  ASSERT_TRUE(relay.waitFor([](const auto& c) { return !c[1].auth.empty(); }));
  // Connected again on the new connection.
  EXPECT_TRUE(h.recorder.waitForStateCount(3, 2));
  EXPECT_EQ(h.stats().connectAttempts, 2u);
}

TEST_F(RelayReceiverSessionTest, ReverseFramesGoBackAsDatagramsAndStreams) {
  TestRelay relay("qel-relay-sub", 0x01);
  Handle h;
  connect(h, relay);

  // Too large for a datagram on this path: dropped and counted, the session
  // goes on and the next input record goes out.
  Bytes oversized(2000, 0);
  oversized[0] = 0x05;
  // True means accepted for sending. The size is found too large only later, which is why the drop
  // shows up in the counter and not in this result.
  ASSERT_TRUE(native_transport_core_send_raw_packet(h.handle, oversized.data(), oversized.size()));
  const Bytes input{0x05, 0x01, 0x02};
  ASSERT_TRUE(native_transport_core_send_raw_packet(h.handle, input.data(), input.size()));
  const Bytes keyframe{0x06, 0x0A, 0x00};
  ASSERT_TRUE(native_transport_core_send_control(h.handle, keyframe.data(), keyframe.size()));

  // The emptiness checks guard the index, and waiting for the finish means the stream's bytes are
  // complete when compared.
  ASSERT_TRUE(relay.waitFor(
      [](const auto& c) { return !c[0].datagrams.empty() && !c[0].uniFinished.empty() && c[0].uniFinished[0]; }));
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].datagrams; }), (std::vector<Bytes>{input}));
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].uniStreams[0]; }), keyframe);
  EXPECT_NE(h.json().find("\"reverseFramesDropped\":1"), std::string::npos) << h.json();
  EXPECT_EQ(h.stats().state, 3);

  // An audio record is nothing the relay takes back from a viewer.
  const Bytes audio{0x02, 0x00};
  // This send is accepted too. The refusal of the tag appears as the end of the session.
  ASSERT_TRUE(native_transport_core_send_audio_packet(h.handle, audio.data(), audio.size()));
  ASSERT_TRUE(h.recorder.waitForState(1, "relay receiver disconnected: unsupported reverse frame tag 0x02"));
}

TEST_F(RelayReceiverSessionTest, DisconnectClosesWithDisconnect) {
  TestRelay relay("qel-relay-sub", 0x01);
  Handle h;
  connect(h, relay);
  native_transport_core_disconnect(h.handle);
  ASSERT_TRUE(relay.waitFor([](const auto& c) { return c[0].closed.has_value(); }));
  EXPECT_EQ(relay.inspect([](const auto& c) { return c[0].closed->reason; }), "disconnect");
  EXPECT_EQ(h.recorder.states().back().reason, "disconnect requested");
}

}  // namespace
}  // namespace qel::abi_test
