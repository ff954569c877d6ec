// What a closed connection costs an endpoint: real endpoints on simulated
// links, on virtual time (QuicSimulatedEndpoints on a ManualExecutor), so a
// peer with a two-second round trip costs no real waiting. A closed
// connection holds no connection slot, answers late packets with its close
// for a bounded period, and is then forgotten; clients waiting for their
// handshake hold a bounded number of bytes; the closing table's own rules
// are checked directly below.
#include "platform/quic/quic_simulated_endpoints.hpp"

#include <gtest/gtest.h>

#include "platform/quic/quic_closing_table.hpp"
#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

QuicLinkParameters accessLine(Duration delay) { return QuicLinkParameters{.delay = delay}; }

QuicAddress hostAddress(const char* ip, std::uint16_t port) { return *QuicAddress::parse(ip, port); }

struct Hosts {
  ManualExecutor loop;
  QuicSimulatedEndpoints network{loop};
  const QuicAddress serverAddress = hostAddress("10.0.0.1", 4433);
  std::shared_ptr<QuicEndpoint> server;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::vector<std::shared_ptr<QuicEndpoint>> clients;

  explicit Hosts(std::size_t cap, QuicLinkParameters serverLine = accessLine(5ms)) {
    server = network.add(serverAddress, serverLine);
    auto config = testing::serverConfig();
    config.maxConnections = cap;
    server->listen(config, [this](std::shared_ptr<QuicConnection> connection) { accepted.push_back(connection); });
  }

  ~Hosts() {
    for (auto& client : clients) client->close();
    server->close();
    loop.runUntilIdle();
  }

  // A client host whose line adds `delay` each way.
  std::shared_ptr<QuicEndpoint>& host(const QuicAddress& at, Duration delay) {
    return clients.emplace_back(network.add(at, accessLine(delay)));
  }

  // `count` handshakes from `client`; every one settled, ready or not.
  std::vector<std::shared_ptr<QuicConnection>> connect(QuicEndpoint& client, std::size_t count) {
    std::vector<std::shared_ptr<QuicConnection>> connections;
    for (std::size_t i = 0; i < count; ++i) {
      connections.push_back(client.connect(testing::clientConfig(), serverAddress).value());
    }
    loop.driveUntil([&] {
      return std::ranges::none_of(connections, [](auto& c) { return c->state() == QuicConnectionState::preparing; });
    });
    return connections;
  }

  // Lets the last flights and acknowledgements arrive: the connections go
  // quiet (no keep-alive).
  void settle() { loop.advance(10s); }

  static std::size_t ready(const std::vector<std::shared_ptr<QuicConnection>>& connections) {
    return std::ranges::count_if(connections, [](auto& c) { return c->state() == QuicConnectionState::ready; });
  }
};

// A slow peer's PTO stretches three PTOs to many seconds (about 18 s at a
// 2 s round trip); while its closed connections held their slots, a fast
// peer's Initials were dropped until its handshakes timed out.
TEST(QuicEndpointClosingTest, ConnectionsOfASlowPeerClosedOnEitherSideLeaveEverySlotToNewHandshakes) {
  constexpr std::size_t kCap = 8;
  for (const bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses ? "the server closes" : "the slow peer closes");
    Hosts hosts(kCap);
    auto& slowHost = hosts.host(hostAddress("10.0.0.2", 5000), 995ms);  // 2 s round trip
    auto slow = hosts.connect(*slowHost, kCap);
    ASSERT_EQ(Hosts::ready(slow), kCap);
    hosts.settle();
    ASSERT_EQ(hosts.server->connectionCount(), kCap);
    EXPECT_GE(slow.front()->stats().smoothedRtt, 1900ms);

    if (serverCloses) {
      for (auto& connection : hosts.accepted) connection->close(7, "session over");
      EXPECT_EQ(hosts.server->closingConnectionCount(), kCap);
    } else {
      for (auto& connection : slow) connection->close(7, "leaving");
      hosts.loop.driveUntil([&] {
        return std::ranges::all_of(hosts.accepted, [](auto& c) { return c->state() == QuicConnectionState::failed; });
      });
    }
    EXPECT_EQ(hosts.server->connectionCount(), 0u);

    auto& fastHost = hosts.host(hostAddress("10.0.0.3", 5000), 5ms);
    const QuicTime waveStart = hosts.loop.clocks().monotonicNow();
    auto fast = hosts.connect(*fastHost, kCap);
    EXPECT_EQ(Hosts::ready(fast), kCap);
    EXPECT_EQ(hosts.server->droppedInitials(), 0u);
    EXPECT_EQ(hosts.server->connectionCount(), kCap);
    EXPECT_LT(hosts.loop.clocks().monotonicNow() - waveStart, 1s);
  }
}

TEST(QuicEndpointClosingTest, AClosedConnectionAnswersLatePacketsWithItsCloseSparinglyThenIsForgotten) {
  Hosts hosts(4);
  auto& slowHost = hosts.host(hostAddress("10.0.0.2", 5000), 995ms);
  // The client's latest packet to the server, to be replayed late.
  QuicDatagram latest;
  hosts.network.setTap([&](const QuicAddress& from, const QuicAddress&, const QuicDatagram& datagram) {
    if (from == slowHost->localAddress()) latest = datagram;
  });
  auto client = hosts.connect(*slowHost, 1).front();
  ASSERT_EQ(client->state(), QuicConnectionState::ready);
  hosts.settle();
  ASSERT_FALSE(latest.empty());
  hosts.network.setTap(nullptr);

  // The close is lost on its way: the client does not know.
  QuicSimulatedLink& back = hosts.network.link(hosts.serverAddress, slowHost->localAddress());
  back.setBlackhole(true);
  hosts.accepted.front()->close(7, "session over");
  const QuicTime closedAt = hosts.loop.clocks().monotonicNow();
  back.setBlackhole(false);
  EXPECT_EQ(hosts.server->connectionCount(), 0u);
  EXPECT_EQ(hosts.server->closingConnectionCount(), 1u);
  // Its protocol state is gone; what it measured is still reported.
  EXPECT_EQ(hosts.accepted.front()->negotiatedAlpn(), "qel-test");
  EXPECT_GE(hosts.accepted.front()->stats().smoothedRtt, 1900ms);

  // Four late packets get three answers (the 1st, 2nd and 4th), each the
  // stored close: the client hears the server's own code and reason.
  const std::uint64_t sentBefore = back.sentCount();
  for (int i = 0; i < 4; ++i) hosts.network.inject(slowHost->localAddress(), hosts.serverAddress, latest);
  hosts.loop.advance(1500ms);
  EXPECT_EQ(back.sentCount() - sentBefore, 3u);
  hosts.loop.driveUntil([&] { return client->state() == QuicConnectionState::failed; });
  ASSERT_TRUE(client->error().has_value());
  EXPECT_EQ(client->error()->kind, QuicErrorKind::closedByPeer);
  EXPECT_EQ(client->error()->closeCode, (QuicCloseCode{QuicCloseCode::Space::application, 7}));
  EXPECT_EQ(client->error()->reason, "session over");

  // Three PTOs would be about 18 s at this round trip; the period ends at
  // the bound, and the record with it.
  hosts.loop.advance(closedAt + QuicConnectionEngine::kMaxClosingPeriod - 1ms - hosts.loop.clocks().monotonicNow());
  EXPECT_EQ(hosts.server->closingConnectionCount(), 1u);
  hosts.loop.advance(1ms);
  EXPECT_EQ(hosts.server->closingConnectionCount(), 0u);
  // A packet after that is a stranger's: it gets a stateless reset, not the
  // close (the client, which forgot the connection too, answers the reset in
  // kind, ever smaller, until the exchange dies out).
  const std::uint64_t sentAtEnd = back.sentCount();
  const std::uint64_t resetsAtEnd = hosts.server->statelessResetsSent();
  hosts.network.inject(slowHost->localAddress(), hosts.serverAddress, latest);
  hosts.loop.advance(10s);
  EXPECT_GT(hosts.server->statelessResetsSent(), resetsAtEnd);
  EXPECT_EQ(back.sentCount() - sentAtEnd, hosts.server->statelessResetsSent() - resetsAtEnd);
  EXPECT_EQ(hosts.server->closingConnectionCount(), 0u);
}

TEST(QuicEndpointClosingTest, AFastPeersClosingPeriodIsThreePtosUnderTheBound) {
  Hosts hosts(4);
  auto& fastHost = hosts.host(hostAddress("10.0.0.3", 5000), 5ms);
  auto client = hosts.connect(*fastHost, 1).front();
  ASSERT_EQ(client->state(), QuicConnectionState::ready);
  hosts.settle();
  hosts.accepted.front()->close(7, "session over");
  ASSERT_EQ(hosts.server->closingConnectionCount(), 1u);
  // A 20 ms round trip: three PTOs are well under a second.
  hosts.loop.advance(1s);
  EXPECT_EQ(hosts.server->closingConnectionCount(), 0u);
}

// A client that sent its Initial and went quiet held its slot for the whole
// handshake timeout (10 s); the server now lets it go once the client has
// been quiet for three PTOs or a third of the timeout (here the third, as
// the server has no RTT sample), and the next client gets in.
TEST(QuicEndpointClosingTest, AHandshakeWhoseClientWentQuietGivesItsSlotBackWithinTheQuietBound) {
  const Duration bound = QuicTransportSettings{}.handshakeTimeout / QuicConnectionEngine::kHandshakeQuietShare;
  Hosts hosts(1);
  auto& quietHost = hosts.host(hostAddress("10.0.0.2", 5000), 5ms);
  auto quiet = quietHost->connect(testing::clientConfig(), hosts.serverAddress).value();
  hosts.loop.driveUntil([&] { return hosts.server->connectionCount() == 1; });
  hosts.network.link(quietHost->localAddress(), hosts.serverAddress).setBlackhole(true);
  const QuicTime heardAt = hosts.loop.clocks().monotonicNow();

  hosts.loop.advance(bound - 100ms);
  EXPECT_EQ(hosts.server->connectionCount(), 1u);
  hosts.loop.driveUntil([&] { return hosts.server->connectionCount() == 0; });
  const Duration held = hosts.loop.clocks().monotonicNow() - heardAt;
  EXPECT_GE(held, bound);
  EXPECT_LT(held, bound + 500ms);
  ASSERT_EQ(hosts.accepted.size(), 1u);
  ASSERT_TRUE(hosts.accepted.front()->error().has_value());
  EXPECT_EQ(hosts.accepted.front()->error()->kind, QuicErrorKind::timedOut);

  auto& nextHost = hosts.host(hostAddress("10.0.0.3", 5000), 5ms);
  auto next = hosts.connect(*nextHost, 1);
  EXPECT_EQ(Hosts::ready(next), 1u);
}

// The bound must not cost real clients: slow (a 400 ms round trip) and
// lossy (5 % each way) handshakes all complete, probes backing off and all.
TEST(QuicEndpointClosingTest, HandshakesOnASlowLossyPathAllCompleteUnderTheQuietBound) {
  constexpr std::size_t kClients = 40;
  Hosts hosts(kClients, QuicLinkParameters{.delay = 5ms, .lossRate = 0.05, .seed = 3});
  std::vector<std::shared_ptr<QuicConnection>> connections;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto& host = hosts.clients.emplace_back(
        hosts.network.add(hostAddress("10.0.1.1", static_cast<std::uint16_t>(6000 + i)),
                          QuicLinkParameters{.delay = 195ms, .lossRate = 0.05, .seed = 17 + i}));
    connections.push_back(host->connect(testing::clientConfig(), hosts.serverAddress).value());
  }
  hosts.loop.driveUntil([&] {
    return std::ranges::none_of(connections, [](auto& c) { return c->state() == QuicConnectionState::preparing; });
  });
  EXPECT_EQ(Hosts::ready(connections), kClients);
  EXPECT_EQ(hosts.server->droppedInitials(), 0u);
}

// --- the table ---------------------------------------------------------------

QuicClosingRecord recordUntil(std::uint8_t tag, QuicTime until) {
  return QuicClosingRecord{.closePacket = QuicDatagram{tag}, .remote = hostAddress("10.0.0.2", 5000), .until = until};
}

// Clients waiting for their handshake hold their first datagrams; a UDP
// datagram may be 64 KiB, so what they hold together is bounded in bytes
// as well as by the connection cap: the Initials past it are dropped and
// counted, as past the cap.
TEST(QuicEndpointClosingTest, ClientsWaitingForTheirHandshakeHoldABoundedNumberOfBytes) {
  constexpr std::size_t kClients = 80;
  constexpr std::size_t kDatagramBytes = 60000;  // an Initial padded out
  constexpr std::size_t kHeld = QuicEndpoint::kMaxWaitingBytes / kDatagramBytes;
  static_assert(kHeld < kClients);
  Hosts hosts(kClients);
  const QuicAddress clientAddress = hostAddress("10.0.0.2", 5000);
  hosts.host(clientAddress, 5ms);
  const QuicTime now = hosts.loop.clocks().monotonicNow();
  // All at once: they arrive in one delivery, before any handshake starts.
  for (std::size_t i = 0; i < kClients; ++i) {
    auto engine =
        QuicConnectionEngine::connect(testing::clientConfig(), QuicPath{clientAddress, hosts.serverAddress}, now);
    std::vector<QuicDatagram> initial;
    (*engine)->write(now, initial);
    ASSERT_FALSE(initial.empty());
    initial.front().resize(kDatagramBytes, 0);
    hosts.network.inject(clientAddress, hosts.serverAddress, initial.front());
  }
  hosts.loop.advance(100ms);
  EXPECT_EQ(hosts.server->droppedInitials(), kClients - kHeld);
  EXPECT_EQ(hosts.server->waitingHandshakes(), 0u);
  EXPECT_EQ(hosts.accepted.size(), kHeld);
}

TEST(QuicClosingTableTest, RecordsAreReachedByEveryIdUntilTheirPeriodEnds) {
  const QuicTime t0(1000s);
  QuicClosingTable table(4);
  const std::vector<std::string> ids{"first-id", "second-id"};
  table.add(ids, recordUntil(1, t0 + 2s), t0);
  table.add(std::vector<std::string>{"other-id"}, recordUntil(2, t0 + 1s), t0);
  EXPECT_EQ(table.nextExpiry(), t0 + 1s);

  const auto viaSecond = table.match("second-id", t0);
  EXPECT_TRUE(viaSecond.known);
  ASSERT_NE(viaSecond.answer, nullptr);
  EXPECT_EQ(viaSecond.answer->closePacket, QuicDatagram{1});
  EXPECT_FALSE(table.match("stranger-id", t0).known);

  // Answers thin out over the record's late packets, whichever ID they use:
  // the 1st (above), 2nd and 4th answered, the 3rd not.
  EXPECT_NE(table.match("first-id", t0).answer, nullptr);
  EXPECT_EQ(table.match("first-id", t0).answer, nullptr);
  EXPECT_NE(table.match("second-id", t0).answer, nullptr);

  table.expire(t0 + 1s);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.match("other-id", t0 + 1s).known);
  // Past its period a record is unknown even before anyone expires it.
  EXPECT_FALSE(table.match("first-id", t0 + 2s).known);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.nextExpiry().has_value());
}

TEST(QuicClosingTableTest, AFullTableForgetsTheRecordWhosePeriodEndsFirst) {
  const QuicTime t0(1000s);
  QuicClosingTable table(2);
  table.add(std::vector<std::string>{"a"}, recordUntil(1, t0 + 3s), t0);
  table.add(std::vector<std::string>{"b"}, recordUntil(2, t0 + 1s), t0);
  table.add(std::vector<std::string>{"c"}, recordUntil(3, t0 + 2s), t0);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.match("a", t0).known);
  EXPECT_FALSE(table.match("b", t0).known);
  EXPECT_TRUE(table.match("c", t0).known);
  // A record whose period is already over is not kept at all.
  table.add(std::vector<std::string>{"d"}, recordUntil(4, t0), t0);
  EXPECT_FALSE(table.match("d", t0).known);
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace qel::platform::quic
