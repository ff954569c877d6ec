// A reliable stream sharing its connection with a flood of datagrams, on a
// lossy path that also reorders, on virtual time (QuicMemoryPair on a
// ManualExecutor). The flood behaves as the room's lossy data does: it keeps
// a few datagrams queued at all times, topping the queue up as the
// connection drains it. The stream must still deliver every byte, in order,
// in about the time loss recovery allows.
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

// The path: 20 ms each way, 10 Mbit/s, 5 % loss, 5 % of datagrams held
// back 5 ms behind later ones.
constexpr Duration kOneWayDelay = 20ms;
constexpr std::uint64_t kPathBytesPerSecond = 1'250'000;

// What the room's lossy sender keeps queued at most, and a datagram's size
// in its flood.
constexpr std::size_t kFloodQueue = 8;
constexpr std::size_t kFloodDatagramBytes = 1000;

constexpr std::size_t kStreamBytes = 64 * 1024;

// How long the stream may take, from RFC 9002's recovery on this path:
// - A packet lost again and again is sent anew at each probe timeout,
//   which doubles each time: PTO = smoothed RTT + max(4 x RTT variance,
//   1 ms) + max_ack_delay. With a 40 ms RTT that queueing and reordering
//   stretch to ~100 ms (variance ~50 ms) and a 25 ms max_ack_delay, PTO is
//   ~325 ms. At 5 % loss three losses of one packet in a row (1 in 8000)
//   already cost PTO x (1 + 2 + 4) ~ 2.3 s; more are too rare to plan for
//   with these few packets.
// - The transfer itself: at 5 % loss a loss-based controller's rate is
//   about MSS / RTT x 1.22 / sqrt(p) (the Mathis bound), ~160 KB/s here
//   with a 1200-byte MSS and a 40 ms RTT; half of it for the stream beside
//   the flood is ~80 KB/s, so 64 KiB takes ~0.8 s.
// Together ~3.1 s; 4 s leaves room for the handshake's end and slow start.
constexpr Duration kDeliveryBound = 4s;

// A message sent after the burst goes in the window's room at once; lost
// again and again, it costs the backed-off probe timeouts above:
// PTO x (1 + 2 + 4) ~ 2.3 s for three losses in a row.
constexpr Duration kTailBound = 3s;

QuicLinkParameters lossyPath(std::uint64_t seed) {
  QuicLinkParameters path;
  path.delay = kOneWayDelay;
  path.bandwidthBytesPerSecond = kPathBytesPerSecond;
  path.lossRate = 0.05;
  path.reorderRate = 0.05;
  path.reorderDelay = 5ms;
  path.seed = seed;
  return path;
}

struct FloodCase {
  std::string name;
  bool clientFloods;  // beside the stream it sends
  bool serverFloods;  // towards the stream's sender, beside its acknowledgements
  std::uint64_t seed;

  friend void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }
};

class QuicDatagramFloodTest : public ::testing::Test {
 protected:
  // Two connections across the lossy path, each direction with its own
  // seed; true once both are ready.
  bool connect(std::uint64_t seed) {
    auto client = testing::clientConfig();
    auto server = testing::serverConfig();
    client.transport.idleTimeout = 30s;
    server.transport.idleTimeout = 30s;
    pair = QuicMemoryPair::create(
               loop, client, server, [this](std::shared_ptr<QuicConnection> accepted) { serverConnection = accepted; },
               lossyPath(seed), lossyPath(seed + 1))
               .value();
    clientConnection = pair->client();
    loop.driveUntil([&] {
      return clientConnection->state() != QuicConnectionState::preparing && serverConnection &&
             serverConnection->state() != QuicConnectionState::preparing;
    });
    return clientConnection->state() == QuicConnectionState::ready &&
           serverConnection->state() == QuicConnectionState::ready;
  }

  // Every millisecond, tops `connection`'s datagram queue up to the flood's
  // depth, until `flooding` is cleared.
  void flood(const std::shared_ptr<QuicConnection>& connection) {
    const std::vector<std::uint8_t> datagram(kFloodDatagramBytes, 0x5a);
    while (connection->queuedDatagrams() < kFloodQueue) {
      ASSERT_TRUE(connection->sendDatagram(datagram).has_value());
    }
    loop.after(1ms, [this, weak = std::weak_ptr(connection)] {
      if (const auto strong = weak.lock(); strong && flooding) flood(strong);
    });
  }

  // Counts the datagrams `connection` receives, in `datagramsReceived` and
  // in `count` when given.
  void drainDatagrams(const std::shared_ptr<QuicConnection>& connection, std::size_t* count = nullptr) {
    connection->receiveDatagram([this, count, weak = std::weak_ptr(connection)](auto datagram) {
      if (!datagram) return;
      ++datagramsReceived;
      if (count != nullptr) ++*count;
      if (const auto strong = weak.lock()) drainDatagrams(strong, count);
    });
  }

  ManualExecutor loop;
  std::unique_ptr<QuicMemoryPair> pair;
  std::shared_ptr<QuicConnection> clientConnection;
  std::shared_ptr<QuicConnection> serverConnection;
  bool flooding = true;
  std::size_t datagramsReceived = 0;
};

class QuicStreamBesideDatagramsTest : public QuicDatagramFloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(QuicStreamBesideDatagramsTest, DeliversEveryByteInOrderWithinTheRecoveryBound) {
  ASSERT_TRUE(connect(GetParam().seed));
  drainDatagrams(clientConnection);
  drainDatagrams(serverConnection);
  if (GetParam().clientFloods) flood(clientConnection);
  if (GetParam().serverFloods) flood(serverConnection);

  std::shared_ptr<QuicStream> serverStream;
  std::vector<std::uint8_t> received;
  bool fin = false;
  std::function<void()> readMore = [&] {
    serverStream->receive(1, 64 * 1024, [&](std::expected<QuicReceived, QuicError> got) {
      ASSERT_TRUE(got.has_value()) << got.error().description();
      received.insert(received.end(), got->bytes.begin(), got->bytes.end());
      fin = got->fin;
      if (!fin) readMore();
    });
  };
  serverConnection->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) {
    serverStream = stream;
    readMore();
  });

  const QuicTime start = loop.clocks().monotonicNow();
  const auto data = testing::pattern(kStreamBytes);
  auto stream = clientConnection->openStream(true).value();
  stream->send(data, true, [](auto) {});
  while (!fin && loop.clocks().monotonicNow() - start < kDeliveryBound) loop.advance(5ms);
  const Duration took = loop.clocks().monotonicNow() - start;
  flooding = false;

  EXPECT_TRUE(fin) << received.size() << " of " << data.size() << " bytes in "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(received == data) << "every byte, in order";
  // The case means something only if the path lost, reordered and carried
  // the flood.
  EXPECT_GT(pair->toServer().droppedCount(), 0u);
  EXPECT_GT(pair->toServer().reorderedCount(), 0u);
  EXPECT_GT(datagramsReceived, 0u);
}

// The room's lossy case in small: a burst of datagrams whose
// acknowledgements are all lost, then nothing more to send but a short
// reliable message. The datagrams' packets stay in flight with nobody
// acknowledging them; the message must still get through in a few probe
// timeouts.
TEST_F(QuicDatagramFloodTest, AStreamAfterABurstWhoseAcknowledgementsWereLostStillArrives) {
  ASSERT_TRUE(connect(41));
  drainDatagrams(serverConnection);
  loop.advance(1s);  // the handshake confirmed, nothing of it left in flight
  pair->toClient().setBlackhole(true);
  flood(clientConnection);
  loop.advance(200ms);
  flooding = false;
  loop.advance(50ms);
  pair->toClient().setBlackhole(false);

  std::shared_ptr<QuicStream> serverStream;
  std::vector<std::uint8_t> received;
  bool fin = false;
  serverConnection->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) {
    serverStream = stream;
    serverStream->receive(1, 64 * 1024, [&](std::expected<QuicReceived, QuicError> got) {
      ASSERT_TRUE(got.has_value()) << got.error().description();
      received = got->bytes;
      fin = got->fin;
    });
  });
  const QuicTime start = loop.clocks().monotonicNow();
  auto stream = clientConnection->openStream(true).value();
  stream->send(testing::bytesOf("end"), true, [](auto) {});
  while (!fin && loop.clocks().monotonicNow() - start < kTailBound) loop.advance(5ms);
  EXPECT_TRUE(fin);
  EXPECT_EQ(received, testing::bytesOf("end"));
}

// Connections that carry datagrams alone, both ways: floods whose
// acknowledgements were all lost for a while fill the window with packets
// nothing probes. They must flow again within a few probe timeouts of the
// path coming back, not stay stalled until the idle time-out.
TEST_F(QuicDatagramFloodTest, DatagramsAloneFlowAgainAfterTheirAcknowledgementsWereLost) {
  ASSERT_TRUE(connect(43));
  std::size_t atServer = 0;
  drainDatagrams(serverConnection, &atServer);
  drainDatagrams(clientConnection);
  loop.advance(1s);
  pair->toClient().setBlackhole(true);
  flood(clientConnection);
  flood(serverConnection);
  loop.advance(200ms);
  pair->toClient().setBlackhole(false);
  const std::size_t stalledAt = atServer;
  loop.advance(kTailBound);
  flooding = false;
  // The path carries ~1,250 of the flood's datagrams a second.
  EXPECT_GT(atServer, stalledAt + 500) << "the flood stalled at " << stalledAt << ", then " << atServer;
}

INSTANTIATE_TEST_SUITE_P(Floods, QuicStreamBesideDatagramsTest,
                         ::testing::Values(FloodCase{"BesideTheStream", true, false, 11},
                                           FloodCase{"BothWays", true, true, 31}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::platform::quic
