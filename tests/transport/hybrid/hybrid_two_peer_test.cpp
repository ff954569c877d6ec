// A host and a viewer, each a whole hybrid transport with real direct
// transports, meet in one loopback room and reach each other over UDP on
// loopback. The room hands the signalling to each transport, with the
// sender's identity and the "qel.role" the service granted; a log beside
// each transport keeps what arrived. The host's interfaces are loopback's second address
// and ::1; no STUN server, no UPnP: only host candidates.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_fakes.hpp"
#include "hybrid_room_fixture.hpp"
#include "hybrid_signaling_log.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/p2p/p2p_signaling_envelope.hpp"

namespace qel::transport {
namespace hybrid_two_peer_test {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;

// Real direct transports on one network queue, so that the test can wait for
// their stops before they go; relays stay scripted.
class TwoPeerDirectFactory final : public HybridTransportFactory {
 public:
  explicit TwoPeerDirectFactory(std::shared_ptr<const platform::InterfaceAddressSource> interfaces)
      : interfaces_(std::move(interfaces)) {}
  // Builds the real transport, keeps one reference in `made` for the fixture's teardown and hands
  // the other to the hybrid transport inside a leg.
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    // Each direct transport shares this queue, so one sync() on it waits for the work of both
    // peers.
    options.networkQueue = queue;
    options.environment = Environment{};
    options.interfaces = interfaces_;
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    // The copy must be stored before the next line moves the pointer away.
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    return std::make_shared<hybrid_fakes::ScriptedRelayLeg>();
  }
  std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("qel.test.two-peer-direct");
  std::vector<std::shared_ptr<QUICDirectTransport>> made;

 private:
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_;
};

platform::InterfaceAddress ipv6Loopback() {
  return {.name = "lo",
          .up = true,
          .running = true,
          .loopback = true,
          .family = AF_INET6,
          .address = "::1",
          .zone = {},
          .prefixLength = 128};
}

// Both peers join the room in the constructor; a test then makes the transports in the order it
// needs and drives everything with settleUntil(). Room, discovery and hybrid transports run only
// while the test thread runs `loop`.
class HybridTwoPeerTest : public ::testing::Test {
 protected:
  HybridTwoPeerTest() {
    service->createRoom("session");
    join("host", "streamer");
    join("viewer", "player");
  }
  ~HybridTwoPeerTest() override {
    for (auto* transport : {&host, &viewer}) {
      // The pointers' addresses are iterated, so the reset below empties the members themselves. A
      // test that never made one of the transports leaves a null here.
      if (*transport) (*transport)->shutdown();
      transport->reset();
    }
    // Work that the shutdowns left on the loop runs before the direct transports are stopped.
    loop.runUntilIdle();
    for (const auto& made : factory->made) made->stop();
    // The queue is serial, so this empty task runs after the work already queued, the stops
    // included. The loop then runs once more for anything the network queue posted back to it.
    factory->queue->sync([] {});
    loop.runUntilIdle();
  }

  void join(const std::string& identity, const std::string& role) {
    // The service has to know the token before connect() presents it. The grant carries the
    // identity and the role that the other side sees.
    service->registerGrant("token-" + identity,
                           {.room = "session", .identity = identity, .attributes = {{"qel.role", role}}});
    rooms[identity] = platform::room::Room::create(link, &loop);
    signalLogs[identity] = std::make_shared<hybrid_fakes::SignalingLog>();
    // The log is attached before connecting, so that nothing arriving during the join is missed.
    rooms[identity]->addDelegate(signalLogs[identity]);
    rooms[identity]->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                             [](platform::room::RoomResult<void> result) { EXPECT_TRUE(result.has_value()); });
    // The connect result is delivered on the loop, so this run completes the join before the next
    // peer starts.
    loop.runUntilIdle();
  }

  std::shared_ptr<HybridP2PTransport> makeTransport(const std::string& identity) {
    // A copy: clearing its server settings leaves the fixture's own discovery as it is.
    auto found = discovery.discovery();
    found.settings.stunServers.clear();
    found.settings.serverStartStunServer.reset();
    auto transport =
        HybridP2PTransport::make(rooms.at(identity), {},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = found});
    // The identity is captured by value because the callback outlives this call. It also uses the
    // fixture, whose destructor releases the transports before `announced` goes.
    transport->onModeChange = [this, identity](Mode mode, const std::string& reason) {
      announced[identity].emplace_back(mode, reason);
    };
    return transport;
  }

  // The network queue runs in real time; the room and both transports on the loop.
  bool settleUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A count of zero means the loop had nothing to do, so the test sleeps briefly to let the
      // network thread make progress. Otherwise the condition is tried again at once.
      if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(2ms);
    }
    // Asked once more, so a condition that came true in the last pass before the deadline still
    // counts.
    return done();
  }

  std::size_t received(const std::string& identity, const std::string& type) const {
    return static_cast<std::size_t>(std::ranges::count(signalLogs.at(identity)->types, type));
  }

  // Declared first and so destroyed last, since the rooms, the discovery and the transports refer
  // to it. The order matters below as well: `link` is built from `service`, and `factory` from
  // `discovery`.
  platform::ManualExecutor loop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::map<std::string, std::shared_ptr<platform::room::Room>> rooms;
  std::map<std::string, std::shared_ptr<hybrid_fakes::SignalingLog>> signalLogs;
  hybrid_fakes::LocalDiscovery discovery{loop, {hybrid_fakes::ipv4Interface("lo", "127.0.0.2"), ipv6Loopback()}};
  std::shared_ptr<TwoPeerDirectFactory> factory = std::make_shared<TwoPeerDirectFactory>(discovery.interfaces);
  std::shared_ptr<HybridP2PTransport> host;
  std::shared_ptr<HybridP2PTransport> viewer;
  std::map<std::string, std::vector<std::pair<Mode, std::string>>> announced;
};

TEST_F(HybridTwoPeerTest, TheViewerReachesTheHostDirectlyAfterOneAcknowledgementAndRecordsFlowToIt) {
  // The viewer is waiting and has begun its negotiation before the host's transport exists, so the
  // host's first signalling finds it listening.
  viewer = makeTransport("viewer");
  viewer->waitForConnection("host");
  viewer->startReceiverDirectNegotiation();
  host = makeTransport("host");
  // The spawned task only advances while settleUntil() runs the loop.
  platform::spawn(loop, host->connect("viewer"));

  // Each side changes mode on its own, so both must have arrived. On failure the logged signalling
  // shows how far the exchange came.
  ASSERT_TRUE(settleUntil([&] { return viewer->mode() == Mode::quicP2P && host->mode() == Mode::quicP2P; }))
      << "viewer got " << ::testing::PrintToString(signalLogs["viewer"]->types) << ", host got "
      << ::testing::PrintToString(signalLogs["host"]->types);
  // The acknowledgement must come exactly once, while the endpoint may be announced more than
  // once.
  EXPECT_EQ(received("host", "quic-advertisement-ack"), 1U);
  EXPECT_GE(received("viewer", "quic-native-endpoint"), 1U);
  EXPECT_EQ(announced["viewer"].back(), std::pair(Mode::quicP2P, std::string("QUIC Direct connection established")));
  EXPECT_TRUE(viewer->quicDirectLANCandidate);

  // Guards `records`, which the receive callback fills and the test thread reads.
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> records;
  viewer->onDataReceived = [&](std::span<const std::uint8_t> record) {
    const std::lock_guard lock(mutex);
    // The span is only a view, so the bytes are copied to be compared after the callback returns.
    records.emplace_back(record.begin(), record.end());
  };
  const auto sender = host->currentDirectTransport();
  ASSERT_TRUE(sender && sender->transport());
  ASSERT_TRUE(sender->transport()->sendTypedPacket(0x11, std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(settleUntil([&] {
    const std::lock_guard lock(mutex);
    return !records.empty();
  }));
  // The viewer gets more than the payload: 0x04, then the packet type 0x11, then the three bytes
  // sent.
  EXPECT_EQ(records.front(), (std::vector<std::uint8_t>{0x04, 0x11, 1, 2, 3}));
  // Nothing more was acknowledged meanwhile.
  EXPECT_EQ(received("host", "quic-advertisement-ack"), 1U);
}

}  // namespace hybrid_two_peer_test
}  // namespace qel::transport
