// The viewer's candidate race with real direct transports and real QUIC
// handshakes, joined in memory on virtual time: each advertised address
// leads to the host's direct server, to the same server over a slow link,
// to a server with another certificate (the pin fails), to a server that
// speaks another application protocol (the ALPN is refused), or nowhere.
// Who wins, that every loser is stopped, and that no dial's connection is
// left open once the race is over.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"
#include "transport/direct/quic_direct_memory_network.hpp"
#include "transport/direct/quic_direct_test_support.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using platform::quic::QuicConnectionState;

// What an advertised address leads to.
enum class Reach { good, slow, wrongPin, wrongALPN, silent };

// One network per kind of address; dials are routed by the address dialled
// (an address the table lacks is silent). The host's server listens on the
// good network; the slow addresses reach the same listener over a link of
// 300 ms each way, slow enough that a good address wins first and fast
// enough that the handshake and proof fit in one dial's 1.5 s.
class CandidateRouter final : public QUICDirectNetwork {
 public:
  explicit CandidateRouter(platform::ManualExecutor& loop)
      : host_(std::make_shared<test::MemoryDirectNetwork>(loop)),
        wrongPin_(std::make_shared<test::MemoryDirectNetwork>(loop)),
        wrongALPN_(std::make_shared<test::MemoryDirectNetwork>(loop)),
        silent_(std::make_shared<test::MemoryDirectNetwork>(loop)) {
    silent_->blackhole = true;
  }

  std::map<std::string, Reach> routes;
  std::map<std::string, std::vector<platform::quic::QuicErrorKind>> failures;

  std::expected<std::shared_ptr<QUICDirectListener>, platform::quic::QuicError> listen(
      platform::quic::QuicServerConfiguration configuration, GroupHandler onGroup) override {
    auto otherCertificate = configuration;
    otherCertificate.identity = test::directIdentity().identity;
    auto otherProtocol = configuration;
    otherProtocol.alpn = "h3";
    // These servers complete no proof: their handshakes fail first.
    const auto ignore = [](std::shared_ptr<platform::quic::QuicConnection>) {};
    if (!wrongPin_->listen(otherCertificate, ignore) || !wrongALPN_->listen(otherProtocol, ignore)) {
      return std::unexpected(
          platform::quic::QuicError::make(platform::quic::QuicErrorKind::invalidArgument, "no listener"));
    }
    return host_->listen(std::move(configuration), std::move(onGroup));
  }

  std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                 platform::quic::QuicClientConfiguration configuration,
                                 QUICDialer::Completion completion) override {
    const auto found = routes.find(host);
    const auto reach = found == routes.end() ? Reach::silent : found->second;
    auto& network = networkFor(reach);
    const auto oneWay = reach == Reach::slow ? 300ms : 5ms;
    network.toServer = {.delay = oneWay};
    network.toClient = {.delay = oneWay};
    // Each dial's failure is kept by address, as the connection reported it.
    auto keep =
        [this, host, completion = std::move(completion)](
            std::expected<std::shared_ptr<platform::quic::QuicConnection>, platform::quic::QuicError> dialled) mutable {
          if (!dialled) failures[host].push_back(dialled.error().kind);
          completion(std::move(dialled));
        };
    return network.dial(host, port, std::move(configuration), std::move(keep));
  }

  // Client connections of every dial that are still open or opening.
  std::size_t openClientConnections() const {
    std::size_t open = 0;
    for (const auto* network : {&host_, &wrongPin_, &wrongALPN_}) {
      for (const auto& link : (*network)->links) {
        const auto state = link->pair->client()->state();
        if (state == QuicConnectionState::ready || state == QuicConnectionState::preparing) ++open;
      }
    }
    return open;
  }
  std::size_t hostServerConnections() const { return host_->liveServerConnections(); }

 private:
  test::MemoryDirectNetwork& networkFor(Reach reach) {
    switch (reach) {
      case Reach::good:
      case Reach::slow: return *host_;
      case Reach::wrongPin: return *wrongPin_;
      case Reach::wrongALPN: return *wrongALPN_;
      case Reach::silent: break;
    }
    return *silent_;
  }

  std::shared_ptr<test::MemoryDirectNetwork> host_;
  std::shared_ptr<test::MemoryDirectNetwork> wrongPin_;
  std::shared_ptr<test::MemoryDirectNetwork> wrongALPN_;
  std::shared_ptr<test::MemoryDirectNetwork> silent_;
};

// Real direct transports on the test's loop and router, every one kept.
class MemoryDirectFactory final : public HybridTransportFactory {
 public:
  MemoryDirectFactory(platform::ManualExecutor& loop, std::shared_ptr<CandidateRouter> router)
      : queue_(&loop, [](platform::RunLoop*) {}), router_(std::move(router)) {}

  std::shared_ptr<QUICDirectTransport> makeReal(QUICDirectRole role, bool remoteDesktopMode) {
    QUICDirectTransport::Options options;
    options.networkQueue = queue_;  // the fixture owns the loop
    options.environment = Environment{};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    options.network = router_;
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    made.push_back(transport);
    return transport;
  }
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    auto transport = makeReal(role, remoteDesktopMode);
    dials.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    return std::make_shared<hybrid_fakes::ScriptedRelayLeg>();
  }

  std::vector<std::shared_ptr<QUICDirectTransport>> made;
  std::vector<std::shared_ptr<QUICDirectTransport>> dials;  // the viewer's, in the order made

 private:
  std::shared_ptr<platform::RunLoop> queue_;
  std::shared_ptr<CandidateRouter> router_;
};

// A host's direct server and a viewer that races its addresses: made
// fresh for every race, since the server admits one client.
struct RaceBed {
  RaceBed(platform::ManualExecutor& loop, std::shared_ptr<platform::room::Room> room, HybridPathDiscovery discovery)
      : loop(loop) {
    server = directs->makeReal(QUICDirectRole::server, false);
    auto started = server->startServer("", 0);
    EXPECT_TRUE(started.has_value()) << started.error().description();
    endpoint = started.value_or(QUICDirectEndpoint{});
    viewer = HybridP2PTransport::make(std::move(room), {},
                                      {.mainLoop = &loop,
                                       .factory = directs,
                                       .pathMonitorQueue = &loop,
                                       .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                       .discovery = std::move(discovery)});
    viewer->waitForConnection("host", platform::Uuid::generate(), false);
    loop.runUntilIdle();
  }
  ~RaceBed() {
    viewer->shutdown();
    viewer.reset();
    for (const auto& made : directs->made) made->stop();
    loop.runUntilIdle();
  }
  RaceBed(const RaceBed&) = delete;
  RaceBed& operator=(const RaceBed&) = delete;

  // Starts a race of the addresses, each with its reach.
  platform::Task<bool> start(const std::vector<std::pair<std::string, Reach>>& addresses) {
    std::vector<QUICDirectDialCandidate> candidates;
    for (const auto& [host, reach] : addresses) {
      router->routes[host] = reach;
      candidates.push_back({host, endpoint.port});
    }
    return platform::spawn(
        loop, viewer->raceQUICConnect(std::move(candidates), endpoint.tlsFingerprint, endpoint.capabilities,
                                      endpoint.clientAuth, viewer->directAttemptGeneration, "host"));
  }
  // Runs a race on virtual time to its end and keeps the time it took.
  bool finish(platform::Task<bool>& task, platform::MonotonicClock::time_point since) {
    loop.driveUntil([&] { return task.isDone(); });
    took = loop.clocks().monotonicNow() - since;
    // What the stops set going (closes on the links) runs out.
    loop.advance(1s);
    return task.isDone() && task.result() && *task.result();
  }
  bool race(const std::vector<std::pair<std::string, Reach>>& addresses) {
    const auto since = loop.clocks().monotonicNow();
    auto task = start(addresses);
    return finish(task, since);
  }

  // The viewer's dial transport of one address.
  std::shared_ptr<QUICDirectTransport> dialOf(std::size_t index) const { return directs->dials.at(index); }

  // Nothing but the adopted dial is connected or connecting, down to the
  // connections of every dial.
  void expectNoDialLeftOpen() const {
    const auto current = viewer->currentDirectTransport();
    const auto adopted = current ? current->transport() : nullptr;
    for (const auto& dial : directs->dials) {
      if (dial == adopted) continue;
      EXPECT_NE(dial->state(), QUICDirectState::connected);
      EXPECT_NE(dial->state(), QUICDirectState::starting);
    }
    EXPECT_EQ(router->openClientConnections(), adopted ? 1U : 0U);
  }

  platform::ManualExecutor& loop;
  std::shared_ptr<CandidateRouter> router = std::make_shared<CandidateRouter>(loop);
  std::shared_ptr<MemoryDirectFactory> directs = std::make_shared<MemoryDirectFactory>(loop, router);
  std::shared_ptr<QUICDirectTransport> server;
  QUICDirectEndpoint endpoint;
  std::shared_ptr<HybridP2PTransport> viewer;
  platform::Duration took{0};
};

class HybridRaceMemoryTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  std::unique_ptr<RaceBed> freshBed() {
    return std::make_unique<RaceBed>(loop, members.at("viewer").room, discovery.discovery());
  }
};

TEST_F(HybridRaceMemoryTest, TheGoodAddressWinsAndEveryOtherDialIsStopped) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Reach>> addresses;
    std::size_t winner;  // index into the addresses
  } cases[] = {
      {"failed handshakes and silence",
       {{"192.168.4.22", Reach::wrongPin},
        {"192.168.4.23", Reach::wrongALPN},
        {"192.168.4.30", Reach::silent},
        {"192.168.4.20", Reach::good}},
       3},
      {"slow before good", {{"192.168.4.21", Reach::slow}, {"192.168.4.20", Reach::good}}, 1},
      {"slow beside silence", {{"192.168.4.30", Reach::silent}, {"192.168.4.21", Reach::slow}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bed = freshBed();
    ASSERT_TRUE(bed->race(c.addresses));
    EXPECT_EQ(bed->viewer->mode(), Mode::quicP2P);
    ASSERT_TRUE(bed->viewer->currentDirectTransport());
    EXPECT_EQ(bed->viewer->currentDirectTransport()->transport(), bed->dialOf(c.winner));
    EXPECT_EQ(bed->dialOf(c.winner)->state(), QUICDirectState::connected);
    EXPECT_EQ(bed->directs->dials.size(), c.addresses.size());  // one round
    EXPECT_LT(bed->took, 1500ms);
    EXPECT_EQ(bed->server->state(), QUICDirectState::connected);
    EXPECT_EQ(bed->router->hostServerConnections(), 1U);
    bed->expectNoDialLeftOpen();
  }
}

TEST_F(HybridRaceMemoryTest, AHandshakeThatFailsEndsItsDialAtOnceInBothRounds) {
  using platform::quic::QuicErrorKind;
  const struct {
    Reach reach;
    QuicErrorKind failure;
  } cases[] = {{Reach::wrongPin, QuicErrorKind::pinMismatch}, {Reach::wrongALPN, QuicErrorKind::alpnMismatch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reach));
    const auto bed = freshBed();
    EXPECT_FALSE(bed->race({{"192.168.4.22", c.reach}}));
    EXPECT_EQ(bed->router->failures["192.168.4.22"], std::vector({c.failure, c.failure}));
    // Far below a dial's 1.5 s: the handshake failed, nothing timed out.
    EXPECT_LT(bed->took, 500ms);
    EXPECT_EQ(bed->directs->dials.size(), 2U);  // a fresh transport in round 2
    EXPECT_EQ(bed->viewer->mode(), Mode::connecting);
    EXPECT_FALSE(bed->viewer->currentDirectTransport());
    EXPECT_EQ(bed->server->state(), QUICDirectState::waitingForPeer);
    bed->expectNoDialLeftOpen();
  }
}

TEST_F(HybridRaceMemoryTest, ARaceOvertakenOrCancelledMidHandshakeLeavesNoDialOpen) {
  const struct {
    const char* name;
    std::function<void(HybridP2PTransport&, platform::Task<bool>&)> overtake;
  } cases[] = {
      {"peer released", [](HybridP2PTransport& viewer, platform::Task<bool>&) { viewer.releaseSignalingPeer(); }},
      {"new endpoint", [](HybridP2PTransport& viewer, platform::Task<bool>&) { viewer.resetDirectAttempt(); }},
      {"race cancelled", [](HybridP2PTransport&, platform::Task<bool>& task) { task.cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bed = freshBed();
    const auto since = loop.clocks().monotonicNow();
    // The slow address is still in its handshake when the race is overtaken,
    // the silent one will never answer.
    auto task = bed->start({{"192.168.4.21", Reach::slow}, {"192.168.4.30", Reach::silent}});
    loop.advance(200ms);
    ASSERT_FALSE(task.isDone());
    c.overtake(*bed->viewer, task);
    EXPECT_FALSE(bed->finish(task, since));
    EXPECT_EQ(bed->directs->dials.size(), 2U);  // no second round
    EXPECT_NE(bed->viewer->mode(), Mode::quicP2P);
    EXPECT_FALSE(bed->viewer->currentDirectTransport());
    EXPECT_EQ(bed->router->hostServerConnections(), 0U);
    bed->expectNoDialLeftOpen();
  }
}

}  // namespace
}  // namespace qel::transport
