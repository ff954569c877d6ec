// Two whole hybrid transports reaching each other through the namespaces'
// NAT routers: the host's server and path discovery live in one namespace,
// the viewer's dials in another, and the loopback room between them carries
// the signalling, which each transport takes from its room itself. One bed for every case; each case takes away the router rules it
// added. Real time: the kernel, coturn and miniupnpd keep their own clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/network/outbound_guard.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/log_capture.hpp"
#include "support/netns/netns_bed.hpp"
#include "support/netns/netns_bed_suite.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/hybrid/hybrid_signaling_log.hpp"
#include "transport/hybrid/quic_native_advertisement.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace hybrid_topology_netns_test {

using namespace std::chrono_literals;
using test_support::NetnsBed;
using Mode = HybridTransportMode;
using Kind = ICECandidate::CandidateKind;
using Clock = std::chrono::steady_clock;

// Real direct transports on the peer's own network queue.
class PeerDirectFactory final : public HybridTransportFactory {
 public:
  PeerDirectFactory(std::shared_ptr<platform::SerialQueue> queue,
                    std::shared_ptr<const platform::InterfaceAddressSource> interfaces)
      : queue(std::move(queue)), interfaces_(std::move(interfaces)) {}
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = Environment{};
    options.interfaces = interfaces_;
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override { return nullptr; }
  const std::shared_ptr<platform::SerialQueue> queue;
  std::vector<std::shared_ptr<QUICDirectTransport>> made;

 private:
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_;
};

struct PeerSettings {
  std::vector<STUNServer> stunServers;
  bool upnp = false;
  // The system's path monitor in the peer's namespace; otherwise a quiet one.
  bool watchesPath = false;
};

// One side: its transport and every thread that reaches the network (the
// direct transports' queue, the ICE agent's queues, the HTTP client, the
// path monitor's), all made inside the peer's namespace, so that their
// sockets live there. The interface list is read there once: the main loop
// runs in the test's own namespace.
class Peer {
 public:
  Peer(const std::string& space, platform::RunLoop& loop, std::shared_ptr<platform::room::Room> room,
       const PeerSettings& wanted) {
    const NetnsBed::Entered inside(space);
    network_ = std::make_shared<platform::SerialQueue>("qel.test.netns-direct");
    io_ = std::make_unique<platform::SerialQueue>("qel.test.netns-io");
    iceQueue_ = std::make_unique<platform::SerialQueue>("com.qel.ice-agent");
    http_ = std::make_unique<platform::CurlHttpTransport>();
    interfaces_ = std::make_shared<platform::ListedInterfaceAddressSource>(
        platform::makeSystemInterfaceAddressSource()->interfaceAddresses());
    factory = std::make_shared<PeerDirectFactory>(network_, interfaces_);
    P2PNetworkSettings settings;
    settings.stunServers = wanted.stunServers;
    settings.upnpEnabled = wanted.upnp;
    HybridP2PTransportOptions options{.mainLoop = &loop,
                                      .factory = factory,
                                      .pathMonitorQueue = nullptr,
                                      .pathSources = {},
                                      .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                                       .iceQueue = iceQueue_.get(),
                                                                       .io = io_.get(),
                                                                       .http = http_.get(),
                                                                       .settings = settings,
                                                                       .queryReflexiveAddress = {}}};
    if (!wanted.watchesPath) {
      options.pathMonitorQueue = &loop;
      options.pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); };
    }
    transport = HybridP2PTransport::make(std::move(room), {}, std::move(options));
  }

  // The transport and its children stop; their queues end after them.
  void close(platform::ManualExecutor& loop) {
    if (!transport) return;
    transport->shutdown();
    transport.reset();
    loop.runUntilIdle();
    for (const auto& made : factory->made) made->stop();
    network_->sync([] {});
    loop.runUntilIdle();
  }

  std::shared_ptr<HybridP2PTransport> transport;
  std::shared_ptr<PeerDirectFactory> factory;

 private:
  std::shared_ptr<platform::SerialQueue> network_;
  std::unique_ptr<platform::SerialQueue> io_;
  std::unique_ptr<platform::SerialQueue> iceQueue_;
  std::unique_ptr<platform::CurlHttpTransport> http_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_;
};

class HybridTopologyNetnsTest : public test_support::NetnsBedSuite {
 protected:
  void SetUp() override {
    NetnsBedSuite::SetUp();
    if (IsSkipped()) return;
    platform::takeOutboundRefusals();
    service_->createRoom("session");
    join("host", "streamer");
    join("viewer", "player");
  }
  void TearDown() override {
    for (auto* peer : {&host, &viewer}) {
      if (*peer) (*peer)->close(loop);
    }
    if (!bed_) return;
    bed_->clearRouterBCaseRules();
    EXPECT_TRUE(platform::takeOutboundRefusals().empty());
  }

  void join(const std::string& identity, const std::string& role) {
    service_->registerGrant("token-" + identity,
                            {.room = "session", .identity = identity, .attributes = {{"qel.role", role}}});
    rooms_[identity] = platform::room::Room::create(link_, &loop);
    signalLogs[identity] = std::make_shared<hybrid_fakes::SignalingLog>();
    rooms_[identity]->addDelegate(signalLogs[identity]);
    rooms_[identity]->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                              [](platform::room::RoomResult<void> result) { EXPECT_TRUE(result.has_value()); });
    loop.runUntilIdle();
  }

  // The viewer in `viewerSpace` waits for the host, then the host in
  // `hostSpace` connects to it.
  void start(const std::string& hostSpace, const PeerSettings& hostSettings, const std::string& viewerSpace,
             const PeerSettings& viewerSettings = {}) {
    viewer = std::make_unique<Peer>(viewerSpace, loop, rooms_["viewer"], viewerSettings);
    viewer->transport->onModeChange = [this](Mode mode, const std::string& reason) {
      viewerAnnounced.emplace_back(mode, reason, Clock::now());
    };
    viewer->transport->waitForConnection("host");
    viewer->transport->startReceiverDirectNegotiation();
    host = std::make_unique<Peer>(hostSpace, loop, rooms_["host"], hostSettings);
    started = Clock::now();
    platform::spawn(loop, host->transport->connect("viewer"));
  }

  // Runs the loop (the room and both transports) until `done` or `bound`.
  // Its time follows the real clock, which the network queues keep.
  bool settleUntil(const std::function<bool()>& done, Clock::duration bound = 8s) {
    const auto deadline = Clock::now() + bound;
    auto last = Clock::now();
    while (!done() && Clock::now() < deadline) {
      const auto now = Clock::now();
      loop.advance(std::chrono::duration_cast<platform::Duration>(now - last));
      last = now;
      if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  bool viewerSaid(Mode mode, const std::string& reason, std::size_t from = 0) const {
    return std::any_of(viewerAnnounced.begin() + static_cast<std::ptrdiff_t>(std::min(from, viewerAnnounced.size())),
                       viewerAnnounced.end(),
                       [&](const auto& entry) { return std::get<0>(entry) == mode && std::get<1>(entry) == reason; });
  }
  bool bothDirect() const {
    return viewer->transport->mode() == Mode::quicP2P && host->transport->mode() == Mode::quicP2P;
  }
  std::string story() const {
    return "viewer got " + ::testing::PrintToString(signalLogs.at("viewer")->types) + "; log " +
           ::testing::PrintToString(log.messages());
  }

  // The candidates of the host's last advertisement.
  std::vector<ICECandidate> advertised() const {
    std::vector<ICECandidate> candidates;
    for (const auto& envelope : signalLogs.at("viewer")->envelopes) {
      if (envelope.type == "quic-native-ice-candidates") {
        candidates = decodeQUICNativeCandidateEnvelope(envelope.payload).value().iceCandidates();
      }
    }
    return candidates;
  }
  // "address:port" of every race the viewer won, in order.
  std::vector<std::string> winners() const {
    static const std::regex won("QUIC P2P connected to (.+) after racing .*");
    std::vector<std::string> found;
    for (const auto& line : log.messages()) {
      std::smatch match;
      if (std::regex_match(line, match, won)) found.push_back(match[1]);
    }
    return found;
  }
  // The host the endpoint offer names.
  std::string offeredHost() const {
    for (const auto& envelope : signalLogs.at("viewer")->envelopes) {
      if (envelope.type == "quic-native-endpoint") return decodeQUICNativeEndpointOffer(envelope.payload).value().host;
    }
    return {};
  }
  static std::string at(const ICECandidate& candidate) { return candidate.ip + ":" + std::to_string(candidate.port); }

  platform::ManualExecutor loop;
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::hybridP2PTransport)};
  std::map<std::string, std::shared_ptr<hybrid_fakes::SignalingLog>> signalLogs;
  std::unique_ptr<Peer> host;
  std::unique_ptr<Peer> viewer;
  std::vector<std::tuple<Mode, std::string, Clock::time_point>> viewerAnnounced;
  Clock::time_point started;

 private:
  std::shared_ptr<platform::room::LoopbackRoom> service_ = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link_{service_};
  std::map<std::string, std::shared_ptr<platform::room::Room>> rooms_;
};

const PeerSettings kHostWithStun{.stunServers = {{NetnsBed::kCoturnPrimary, 3478}}};

// The viewer sits on the host's LAN (router A's LAN side): the host's own
// address answers; its reflexive one is router A itself.
TEST_F(HybridTopologyNetnsTest, OnOneLanTheHostCandidateWinsAndMarksTheLan) {
  start("a", kHostWithStun, "ra");
  ASSERT_TRUE(settleUntil([&] { return bothDirect(); })) << story();
  EXPECT_EQ(winners(), (std::vector<std::string>{at(advertised().front())}));
  EXPECT_EQ(advertised().front().ip, NetnsBed::kHostA);
  EXPECT_TRUE(viewer->transport->quicDirectLANCandidate);
}

// The host on the "internet" itself, the viewer behind router B: the
// endpoint's own address is reached (the host has three there, each of
// which answers for itself).
TEST_F(HybridTopologyNetnsTest, AHostOnTheInternetIsReachedAtItsEndpoint) {
  start("net", kHostWithStun, "b");
  ASSERT_TRUE(settleUntil([&] { return bothDirect(); })) << story();
  ASSERT_EQ(winners().size(), 1U) << story();
  const auto port = std::to_string(host->factory->made.front()->endpoint()->port);
  const std::vector<std::string> endpoints{"203.0.113.1:" + port, std::string(NetnsBed::kCoturnPrimary) + ":" + port,
                                           std::string(NetnsBed::kCoturnSecondary) + ":" + port};
  EXPECT_TRUE(std::ranges::find(endpoints, offeredHost() + ":" + port) != endpoints.end()) << offeredHost();
  EXPECT_TRUE(std::ranges::find(endpoints, winners().front()) != endpoints.end()) << winners().front();
  EXPECT_FALSE(viewer->transport->quicDirectLANCandidate);
}

// Router B forwards every port of its WAN address to host b: the address
// coturn saw is reachable from LAN A.
TEST_F(HybridTopologyNetnsTest, BehindAFullConeNatTheReflexiveCandidateWins) {
  bed_->makeRouterBFullConeForEveryPort();
  start("b", kHostWithStun, "a");
  ASSERT_TRUE(settleUntil([&] { return bothDirect(); })) << story();
  const auto candidates = advertised();
  const auto reflexive =
      std::ranges::find_if(candidates, [](const ICECandidate& candidate) { return candidate.type == Kind::srflx; });
  ASSERT_NE(reflexive, candidates.end()) << story();
  EXPECT_EQ(reflexive->ip, NetnsBed::kRouterBWan);
  EXPECT_EQ(winners(), (std::vector<std::string>{at(*reflexive)}));
  EXPECT_FALSE(viewer->transport->quicDirectLANCandidate);
}

// Router B masquerades and forwards nothing: no address of the host can be
// reached from LAN A, and the viewer gives up after two rounds.
TEST_F(HybridTopologyNetnsTest, BehindAPortRestrictedNatWithoutUPnPEveryDialFailsInTwoRounds) {
  start("b", kHostWithStun, "a");
  ASSERT_TRUE(settleUntil([&] { return viewerSaid(Mode::disconnected, "QUIC Direct dial exhausted"); })) << story();
  const auto exhausted = std::ranges::find_if(
      viewerAnnounced, [](const auto& entry) { return std::get<1>(entry) == "QUIC Direct dial exhausted"; });
  // Two rounds of 1.5 s and the pause between them, from the host's start;
  // the slack is for a loaded machine.
  EXPECT_LT(std::get<2>(*exhausted) - started, 3200ms + 1000ms);
  EXPECT_TRUE(std::ranges::any_of(log.messages(), [](const std::string& line) {
    return line.starts_with("All ") && line.ends_with("failed after 2 round(s)");
  })) << story();
  EXPECT_EQ(viewer->transport->mode(), Mode::connecting);
  EXPECT_FALSE(viewer->transport->currentDirectTransport());
}

TEST_F(HybridTopologyNetnsTest, AServerStoppedWhileDirectLosesTheViewersConnection) {
  start("a", kHostWithStun, "ra");
  ASSERT_TRUE(settleUntil([&] { return bothDirect(); })) << story();
  host->factory->made.front()->stop();
  ASSERT_TRUE(settleUntil([&] { return viewerSaid(Mode::disconnected, "QUIC Direct connection lost"); })) << story();
  EXPECT_FALSE(viewer->transport->currentDirectTransport());
}

// miniupnpd on router B forwards the host's port; toward the STUN server
// router B picks a fresh port, so the reflexive candidate is another one,
// which router B does not forward.
TEST_F(HybridTopologyNetnsTest, BehindRouterBWithUPnPTheForwardedCandidateWins) {
  ensureMiniupnpd();
  bed_->randomiseRouterBTowardSecondaryCoturn();
  start("b", {.stunServers = {{NetnsBed::kCoturnSecondary, 3478}}, .upnp = true}, "a");
  ASSERT_TRUE(settleUntil([&] { return bothDirect(); })) << story() << "\nminiupnpd's log:\n" << bed_->miniupnpdLog();
  const auto candidates = advertised();
  const auto forwarded =
      std::ranges::find_if(candidates, [](const ICECandidate& candidate) { return candidate.type == Kind::upnp; });
  ASSERT_NE(forwarded, candidates.end()) << story();
  EXPECT_EQ(forwarded->ip, NetnsBed::kRouterBWan);
  EXPECT_EQ(winners(), (std::vector<std::string>{at(*forwarded)}));

  // The forward goes with the host's ICE agent; its removal runs on the
  // host's queues and HTTP client, which must outlive it.
  const auto port = forwarded->port;
  host->close(loop);
  const auto rule = "dport " + std::to_string(port);
  EXPECT_TRUE(settleUntil([&] { return bed_->output("rb", "nft list ruleset").find(rule) == std::string::npos; }, 5s));
}

// The viewer's machine gains an address (on a second interface, a veth
// whose other end is already up). The host runs on the same machine: a
// host elsewhere would keep its server, whose only client has just left,
// and refuse the viewer's new dials; here both path monitors report the
// change, the host re-advertises a fresh server and the viewer, re-dialling,
// wins the direct path back.
TEST_F(HybridTopologyNetnsTest, ANewAddressOnTheViewersMachineRedialsAndWinsAgain) {
  // Without an address until the case gives it one (no IPv6 link-local either).
  bed_->exec("a",
             "ip link add qel0 type veth peer name qel1 && ip link set qel0 addrgenmode none && "
             "ip link set qel1 addrgenmode none && ip link set qel1 up");
  PeerSettings hostSettings = kHostWithStun;
  hostSettings.watchesPath = true;
  start("a", hostSettings, "a", {.watchesPath = true});
  const bool direct = settleUntil([&] { return bothDirect(); });
  const auto before = viewerAnnounced.size();
  bed_->exec("a", "ip link set qel0 up && ip addr add 10.10.9.1/24 dev qel0");
  // The viewer re-dials as the path change reaches it. When the host's
  // closing of the old connection lands first, the re-dial follows that
  // failure instead and is announced with its own reason; either way the
  // viewer leaves the direct path and wins a new race.
  const auto redialAnnounced = [&] {
    return std::any_of(viewerAnnounced.begin() + static_cast<std::ptrdiff_t>(std::min(before, viewerAnnounced.size())),
                       viewerAnnounced.end(), [](const auto& entry) { return std::get<0>(entry) != Mode::quicP2P; });
  };
  const bool redialled =
      direct && settleUntil([&] { return redialAnnounced() && bothDirect() && winners().size() == 2; });
  bed_->exec("a", "ip link del qel0");
  ASSERT_TRUE(direct) << story();
  ASSERT_TRUE(redialled) << story();
  EXPECT_EQ(winners()[1], offeredHost() + ":" + std::to_string(host->factory->made.back()->endpoint()->port));
  EXPECT_NE(winners()[1], winners()[0]);
}

}  // namespace hybrid_topology_netns_test
}  // namespace qel::transport
