// Stateless resets: a server endpoint that lost its connections (a restart
// on the same address) tells each peer so as soon as the peer next sends,
// instead of leaving it to wait out its idle timeout. Real endpoints on
// simulated links, on virtual time; the sender's guards are checked
// directly below.
#include "platform/quic/quic_stateless_reset_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/quic/quic_simulated_endpoints.hpp"
#include "platform/quic/quic_stateless_reset_secret.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

QuicAddress hostAddress(const char* ip, std::uint16_t port) { return *QuicAddress::parse(ip, port); }

// Each line adds 25 ms each way: a 100 ms round trip.
constexpr Duration kLineDelay = 25ms;
constexpr Duration kRoundTrip = 4 * kLineDelay;

struct RestartRig {
  ManualExecutor loop;
  QuicSimulatedEndpoints network{loop};
  const QuicAddress serverAddress = hostAddress("10.0.0.1", 4433);
  const QuicAddress clientAddress = hostAddress("10.0.0.2", 5000);
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> clientEndpoint;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::shared_ptr<QuicConnection> client;

  RestartRig() {
    server = listen(testing::serverConfig());
    clientEndpoint = network.add(clientAddress, QuicLinkParameters{.delay = kLineDelay});
    client = clientEndpoint->connect(testing::clientConfig(), serverAddress).value();
    loop.driveUntil([&] { return client->state() != QuicConnectionState::preparing; });
    loop.advance(1s);  // the last acknowledgements; the connection goes quiet
  }

  ~RestartRig() {
    clientEndpoint->close();
    server->close();
    loop.runUntilIdle();
  }

  std::shared_ptr<QuicEndpoint> listen(QuicServerConfiguration config) {
    auto endpoint = network.add(serverAddress, QuicLinkParameters{.delay = kLineDelay});
    endpoint->listen(std::move(config), [this](std::shared_ptr<QuicConnection> c) { accepted.push_back(c); });
    return endpoint;
  }

  // The server process dies without a word (its closes are lost) and a new
  // one listens on the same address.
  void restartServer(QuicServerConfiguration config) {
    QuicSimulatedLink& back = network.link(serverAddress, clientAddress);
    back.setBlackhole(true);
    server->close();
    loop.runUntilIdle();
    back.setBlackhole(false);
    accepted.clear();
    server = listen(std::move(config));
  }
};

TEST(QuicStatelessResetTest, AServerRestartedWithItsIdentityResetsTheClientOnItsNextPacketWhileAStrangerCannot) {
  struct Case {
    const char* name;
    bool sameIdentity;
  };
  for (const Case& c : {Case{"same identity", true}, Case{"another identity", false}}) {
    SCOPED_TRACE(c.name);
    RestartRig rig;
    ASSERT_EQ(rig.client->state(), QuicConnectionState::ready);
    QuicServerConfiguration config = testing::serverConfig();
    if (!c.sameIdentity) config.identity = testing::makeIdentity();
    rig.restartServer(config);
    ASSERT_EQ(rig.client->state(), QuicConnectionState::ready);

    std::optional<QuicTime> failedAt;
    rig.client->setStateHandler([&](QuicConnectionState state, const std::optional<QuicError>&) {
      if (state == QuicConnectionState::failed) failedAt = rig.loop.clocks().monotonicNow();
    });
    const QuicTime sentAt = rig.loop.clocks().monotonicNow();
    ASSERT_TRUE(rig.client->sendDatagram(testing::bytesOf("anyone there?")).has_value());
    rig.loop.advance(1s);
    EXPECT_GE(rig.server->statelessResetsSent(), 1u);
    if (c.sameIdentity) {
      ASSERT_EQ(rig.client->state(), QuicConnectionState::failed);
      ASSERT_TRUE(rig.client->error().has_value());
      EXPECT_EQ(rig.client->error()->kind, QuicErrorKind::statelessReset) << rig.client->error()->description();
      EXPECT_EQ(rig.client->error()->posixErrno, ECONNRESET);
      // The packet's way there and the reset's way back, not the 30 s idle
      // timeout.
      ASSERT_TRUE(failedAt.has_value());
      EXPECT_LE(*failedAt - sentAt, kRoundTrip + 10ms);
      EXPECT_EQ(rig.clientEndpoint->connectionCount(), 0u);
    } else {
      // Resets whose token is not the one the old server issued are noise.
      EXPECT_EQ(rig.client->state(), QuicConnectionState::ready);
    }
  }
}

TEST(QuicStatelessResetTest, AnEndpointAnswersOnlyShortHeaderPacketsLargeEnoughToHideAResetAndNoStun) {
  RestartRig rig;
  std::vector<std::size_t> answers;
  rig.network.setTap([&](const QuicAddress& from, const QuicAddress&, const QuicDatagram& datagram) {
    if (from == rig.serverAddress) answers.push_back(datagram.size());
  });
  enum class Kind { shortHeader, longHeader, stun };
  struct Case {
    std::size_t size;
    Kind kind;
    std::optional<std::size_t> answer;  // the reset's size, if any
  };
  const std::size_t minimum = QuicStatelessResetSender::kMinimumSize;
  for (const Case& c : {Case{17, Kind::shortHeader, std::nullopt}, Case{minimum, Kind::shortHeader, std::nullopt},
                        Case{minimum + 1, Kind::shortHeader, minimum}, Case{40, Kind::shortHeader, 39},
                        Case{1200, Kind::shortHeader, QuicStatelessResetSender::kLargestSize},
                        Case{1200, Kind::longHeader, std::nullopt}, Case{100, Kind::stun, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, kind " << static_cast<int>(c.kind));
    answers.clear();
    // A destination ID nobody issued.
    QuicDatagram packet = testing::pattern(c.size, static_cast<std::uint32_t>(c.size));
    switch (c.kind) {
      case Kind::shortHeader: packet[0] = 0x40; break;
      case Kind::longHeader:  // version 1
        packet[0] = 0xc0;
        packet[1] = packet[2] = packet[3] = 0;
        packet[4] = 1;
        break;
      case Kind::stun:  // a binding request: type, length, magic cookie
        packet[0] = 0x00;
        packet[1] = 0x01;
        packet[4] = 0x21;
        packet[5] = 0x12;
        packet[6] = 0xa4;
        packet[7] = 0x42;
        break;
    }
    rig.network.inject(rig.clientAddress, rig.serverAddress, packet);
    rig.loop.advance(3s);
    if (c.answer) {
      // The client endpoint knows the reset's random ID no better and
      // answers in kind, each reset one byte smaller: the exchange dies out
      // at the minimum size.
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.front(), *c.answer);
      EXPECT_TRUE(std::ranges::is_sorted(answers, std::greater<>()));
      EXPECT_GE(answers.back(), minimum);
    } else {
      EXPECT_TRUE(answers.empty());
    }
  }
  // None of it disturbed the real connection.
  EXPECT_EQ(rig.client->state(), QuicConnectionState::ready);
}

// --- the sender and the secret -------------------------------------------------

TEST(QuicStatelessResetSenderTest, ResetsAreSmallerThanTheirPacketEndInTheIdsTokenAndAreRateLimited) {
  const QuicStatelessResetSecret secret = QuicStatelessResetSecret::random();
  QuicStatelessResetSender sender(secret);
  const std::vector<std::uint8_t> id = testing::pattern(16, 3);
  QuicDatagram packet = testing::pattern(300, 5);
  packet[0] = 0x40;
  const QuicTime t0(1000s);
  QuicDatagram reset;
  const auto answered = [&](QuicTime at) { return sender.answer(packet, id, at, reset) ? 1u : 0u; };

  ASSERT_EQ(answered(t0), 1u);
  EXPECT_LT(reset.size(), packet.size());
  EXPECT_EQ(reset.front() & 0x80, 0);  // a short header, as any packet of a connection
  const QuicResetToken token = secret.token(id);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), reset.end() - 16));

  // A burst is answered up to its allowance, then the rate holds.
  std::size_t count = 1;
  for (std::size_t i = 0; i < 3 * QuicStatelessResetSender::kBurst; ++i) count += answered(t0);
  EXPECT_EQ(count, QuicStatelessResetSender::kBurst);
  EXPECT_EQ(sender.heldBack(), 2 * QuicStatelessResetSender::kBurst + 1);
  EXPECT_EQ(answered(t0 + 500us), 0u);
  EXPECT_EQ(answered(t0 + 1ms), 1u);
  const std::size_t refill = QuicStatelessResetSender::kPerSecond / 10;
  count = 0;
  for (std::size_t i = 0; i < 2 * refill; ++i) count += answered(t0 + 101ms);
  EXPECT_EQ(count, refill);
}

TEST(QuicStatelessResetSecretTest, TheSecretFollowsTheIdentitysKeyAndEachIdHasItsOwnToken) {
  const QuicIdentity& identity = testing::serverIdentity();
  const QuicStatelessResetSecret secret = QuicStatelessResetSecret::fromIdentity(identity);
  EXPECT_EQ(secret, QuicStatelessResetSecret::fromIdentity(identity));
  EXPECT_NE(secret, QuicStatelessResetSecret::fromIdentity(testing::makeIdentity()));
  EXPECT_NE(secret, QuicStatelessResetSecret::fromIdentity(QuicIdentity{}));
  EXPECT_NE(QuicStatelessResetSecret::random(), QuicStatelessResetSecret::random());
  const std::vector<std::uint8_t> id = testing::pattern(16, 1);
  EXPECT_EQ(secret.token(id), QuicStatelessResetSecret::fromIdentity(identity).token(id));
  EXPECT_NE(secret.token(id), secret.token(testing::pattern(16, 2)));
}

}  // namespace
}  // namespace qel::platform::quic
