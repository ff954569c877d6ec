// The peer-to-peer path discovery against real daemons in network namespaces
// the test makes: coturn on the "internet", routers with NAT, and (where
// this release allows) miniupnpd on router B. Real time throughout: the
// daemons keep their own clocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/netns/netns_bed.hpp"
#include "support/netns/netns_bed_suite.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/p2p/stun_client.hpp"
#include "transport/p2p/upnp_port_mapper.hpp"
#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/network/outbound_guard.hpp"
#include "platform/network/udp_port_sharing.hpp"
#include "transport/hybrid/ice_agent.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsBed;
using test_support::NetnsBedSuite;

// Each test makes its sockets, queues and HTTP client while the calling thread is inside a
// namespace, because a socket stays in the namespace it was created in. Discovery or connectivity
// checks then run against the bed's daemons, and the answers are compared with the bed's fixed
// addresses. Receiver and SharedListener are the LAN ends of a forward; sendFromInternet plays the
// outside client that shows whether the forward is open. Work on a ManualExecutor moves only while
// the test drives it, whereas AgentInNamespace waits on queues that run by themselves.
class P2PNetnsTest : public NetnsBedSuite {
 protected:
  // Runs the loop until the task ends, waiting for real answers. The loop's
  // time follows the real time waited, so the tasks time out on their own (a
  // port mapping's search, description and request take up to 3 s each, more
  // on a loaded machine); the bound only guards against a hang.
  template <class T>
  static const platform::Outcome<T>& finish(platform::ManualExecutor& loop, const platform::Task<T>& task) {
    const auto bound = std::chrono::steady_clock::now() + 60s;
    auto last = std::chrono::steady_clock::now();
    while (!task.isDone()) {
      loop.runUntilIdle();
      // Checked again after running the loop, so a task that has just finished costs no further
      // sleep.
      if (task.isDone()) break;
      // Thrown, not asserted: the function has to return a reference, and an unfinished task has
      // no result to refer to.
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("no answer in the namespaces");
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      // Advances by the time measured, not by the 1 ms asked for: if the sleep really took 7 ms,
      // the loop's timers move on by 7 ms.
      loop.advance(std::chrono::duration_cast<platform::Duration>(now - last));
      last = now;
    }
    // The reference points into the task, so the caller must keep the task alive while it reads
    // the result.
    return task.result();
  }
};

TEST_F(P2PNetnsTest, TheStunClientInLanBLearnsRouterBsWanAddress) {
  const NetnsBed::Entered inside("b");
  // Made inside: the I/O queue's thread, and so the flows' sockets, live in LAN B.
  platform::SerialQueue io("qel.test.netns-io");
  platform::ManualExecutor owner;
  auto task = platform::spawn(
      owner, STUNClient::discoverReflexiveAddressMulti({owner, io}, 0, {{NetnsBed::kCoturnPrimary, 3478}}, 30.0));
  // Two layers of result: the star unwraps the task's own outcome, and the STUNResult inside still
  // says whether a server answered.
  const STUNResult& result = *finish(owner, task);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->ip, NetnsBed::kRouterBWan);
  // The router may rewrite the source port, so no exact number can be expected here.
  EXPECT_NE(result->port, 0);
}

// A UDP socket bound to a port of the calling thread's namespace.
struct Receiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  Receiver() {
    // Zeroed, so the address is the wildcard and the port is 0: the kernel picks a free port,
    // which getsockname then reads back.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  // The descriptor has one owner. A copy would close it a second time, so build the object in
  // place, as `emplace` does below.
  ~Receiver() { ::close(fd); }
  // Whether a datagram arrives within `limit`.
  bool receives(std::chrono::milliseconds limit) const {
    pollfd entry{fd, POLLIN, 0};
    // poll gives 1 when the socket is readable, 0 when the time runs out and -1 on error; the last
    // two both count as nothing received.
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
    char buffer[64];
    // Takes the datagram off the socket, so a later call reports a new arrival and not the same
    // one again.
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
};

// One datagram from a client on the "internet".
void sendFromInternet(const char* address, std::uint16_t port) {
  // Namespace membership belongs to a thread, so a thread of its own can enter "net" while the
  // caller stays in a LAN. The join means the datagram has been handed to the kernel before this
  // returns, and it keeps the captured references valid.
  std::thread([&] {
    const NetnsBed::Entered inside("net");
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }).join();
}

TEST_F(P2PNetnsTest, TheMapperFindsMiniupnpdByMulticastMapsThePortAndRemovesIt) {
  ensureMiniupnpd();
  test_support::LogCapture log(transportLogger(TransportLoggerOwner::upnpPortMapper));
  // The count is compared, not expected to be zero, because it may already hold refusals from
  // earlier in the process.
  const auto refusalsBefore = platform::outboundRefusalCount();
  const NetnsBed::Entered inside("b");
  platform::SerialQueue io("qel.test.netns-io");
  platform::CurlHttpTransport http;
  const auto interfaces = platform::makeSystemInterfaceAddressSource();
  platform::ManualExecutor owner;
  // Declared after the queue, HTTP client and interface source it is given, and so destroyed
  // before them.
  UPnPPortMapper mapper({.owner = owner, .io = io, .http = http, .interfaces = *interfaces});
  Receiver receiver;

  auto mapping = platform::spawn(owner, mapper.tryMapPort(receiver.port));
  const auto& mapped = *finish(owner, mapping);
  ASSERT_TRUE(mapped.has_value()) << "mapper: " << ::testing::PrintToString(log.messages()) << "\nminiupnpd's log:\n"
                                  << bed_->miniupnpdLog();
  EXPECT_EQ(mapped->externalIP, NetnsBed::kRouterBWan);
  // The router's outside port has the same number as the receiver's own, which is why the
  // datagrams below are sent to `receiver.port`.
  EXPECT_EQ(mapped->externalPort, receiver.port);
  // Only the start is compared, since the daemon's HTTP port is not fixed by this test.
  EXPECT_TRUE(mapped->controlURL.starts_with("http://10.10.2.1:")) << mapped->controlURL;

  sendFromInternet(NetnsBed::kRouterBWan, receiver.port);
  EXPECT_TRUE(receiver.receives(2000ms));

  auto removal = platform::spawn(owner, mapper.removeMapping(*mapped));
  // The removal's own outcome is not examined; the datagram that fails to arrive below is the
  // evidence.
  finish(owner, removal);
  sendFromInternet(NetnsBed::kRouterBWan, receiver.port);
  // Waiting for nothing always uses up the whole limit, so it is kept short; the 2000 ms above
  // ends as soon as the datagram arrives.
  EXPECT_FALSE(receiver.receives(300ms));
  // The search went to the LAN only: nothing was refused on the way.
  EXPECT_EQ(platform::outboundRefusalCount(), refusalsBefore);
}

TEST_F(P2PNetnsTest, RouterBAsAFullConeNatForwardsItsStaticPort) {
  // Optional, so that the socket can be made inside the namespace scope and still be used after
  // it.
  std::optional<Receiver> receiver;
  {
    const NetnsBed::Entered inside("b");
    receiver.emplace();
  }
  sendFromInternet(NetnsBed::kRouterBWan, receiver->port);
  // The control case: without a forward the router lets nothing through, so the arrival below is
  // due to the full-cone rule.
  EXPECT_FALSE(receiver->receives(200ms));
  bed_->makeRouterBFullCone(receiver->port);
  sendFromInternet(NetnsBed::kRouterBWan, receiver->port);
  EXPECT_TRUE(receiver->receives(2000ms));
}

// A listener that shares its port, as the direct server's QUIC listener
// does, so that the agent's flows may send from it too.
struct SharedListener {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  SharedListener() {
    // Has to come before bind, because port sharing is decided when a socket is bound. A truthy
    // result is an error.
    if (platform::allowUdpPortSharing(fd)) throw std::runtime_error("no port sharing");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  ~SharedListener() { ::close(fd); }
  bool receives(std::chrono::milliseconds limit) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
    char buffer[64];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
};

// An agent whose queue, sockets and HTTP client all live in the namespace
// the calling thread is in; real time, as the daemons keep it.
struct AgentInNamespace {
  platform::CurlHttpTransport http;
  std::unique_ptr<platform::InterfaceAddressSource> interfaces = platform::makeSystemInterfaceAddressSource();
  platform::SerialQueue io{"qel.test.netns-io"};
  platform::SerialQueue queue{"com.qel.ice-agent"};
  // Works on the queues, HTTP client and interface source above, so those are declared first and
  // outlive it.
  std::shared_ptr<ICEAgent> agent;

  AgentInNamespace(bool upnp, const char* stunServer) {
    P2PNetworkSettings settings = P2PNetworkSettings::defaults();
    // Replaces the default servers, so that the agent asks only the bed's coturn.
    settings.stunServers = {{stunServer, 3478}};
    settings.upnpEnabled = upnp;
    agent = ICEAgent::make(ICERole::controlling,
                           {.queue = queue, .io = io, .http = http, .interfaces = *interfaces, .settings = settings});
  }
  // Lets go of the agent while the members it uses still exist.
  ~AgentInNamespace() { agent.reset(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    // The queue has its own thread, so join simply blocks, with no loop to drive. Do not call this
    // from a job on that same queue: it would wait for itself.
    auto task = platform::spawn(queue, std::move(work));
    task.join();
    // Returned by value, because the task holding the result ends with this call.
    return task.result().value();
  }
};

TEST_F(P2PNetnsTest, AnAgentInLanBGathersItsAddressTheForwardAndTheReflexiveAddressAndCancelRemovesTheForward) {
  ensureMiniupnpd();
  // Toward coturn's second address router B picks a fresh port for every
  // flow, so the reflexive address is not the forward's and is kept.
  bed_->exec("rb", std::string("nft insert rule inet filter postrouting oifname wan0 ip daddr ") +
                       NetnsBed::kCoturnSecondary + " masquerade random");
  // Declared before the agent, so the port stays bound until the agent is gone.
  std::optional<SharedListener> listener;
  std::optional<AgentInNamespace> b;
  {
    const NetnsBed::Entered inside("b");
    listener.emplace();
    b.emplace(true, NetnsBed::kCoturnSecondary);
  }
  const auto port = listener->port;
  const auto gathered = b->run(b->agent->gatherCandidates(port, "", 0));
  ASSERT_TRUE(gathered.has_value()) << iceErrorText(gathered.error()) << "\nminiupnpd's log:\n" << bed_->miniupnpdLog();
  using Kind = ICECandidate::CandidateKind;
  // An assertion, because the lines below index up to element 2.
  ASSERT_EQ(gathered->size(), 3u);
  // The standard ICE priority: type preference 126 (0x7E) in the top byte, local preference 65535
  // in the next two, and 256 - 1 = 255 for component 1, giving 0x7EFFFFFF.
  EXPECT_EQ(gathered->at(0), (ICECandidate{NetnsBed::kHostB, port, Kind::host, 0x7EFFFFFF}));
  // Same port as the listener, on the router's address. Its top byte 0x6E (110) lies between the
  // host's 126 and the reflexive 100 (0x64), so the list runs from highest to lowest priority.
  EXPECT_EQ(gathered->at(1), (ICECandidate{NetnsBed::kRouterBWan, port, Kind::upnp, 0x6EFFFFFF}));
  // Compared field by field, leaving out the port, which the random masquerade makes
  // unpredictable.
  EXPECT_EQ(gathered->at(2).ip, NetnsBed::kRouterBWan);
  EXPECT_EQ(gathered->at(2).type, Kind::srflx);
  EXPECT_EQ(gathered->at(2).priority, 0x64FFFFFFu);

  sendFromInternet(NetnsBed::kRouterBWan, port);
  EXPECT_TRUE(listener->receives(2000ms));

  b->agent->cancel();
  const auto rule = "dport " + std::to_string(port);
  // cancel() returns without waiting for the removal, so the router's ruleset is polled until the
  // port's rule is gone.
  const auto bound = std::chrono::steady_clock::now() + 5s;
  while (bed_->output("rb", "nft list ruleset").find(rule) != std::string::npos &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(20ms);
  }
  // Read afresh, since the loop also ends when its time runs out.
  EXPECT_EQ(bed_->output("rb", "nft list ruleset").find(rule), std::string::npos);
  sendFromInternet(NetnsBed::kRouterBWan, port);
  EXPECT_FALSE(listener->receives(300ms));
}

TEST_F(P2PNetnsTest, ChecksFromLanANominateCoturnsAddress) {
  std::optional<AgentInNamespace> a;
  {
    const NetnsBed::Entered inside("a");
    a.emplace(false, NetnsBed::kCoturnPrimary);
  }
  // ICE checks are STUN binding requests, which coturn answers, so its two addresses can play the
  // remote peer. The lower-priority one is listed first.
  const auto nominated =
      a->run(a->agent->startChecks(0,
                                   {{NetnsBed::kCoturnSecondary, 3478, ICECandidate::CandidateKind::srflx, 0x64FFFFFF},
                                    {NetnsBed::kCoturnPrimary, 3478, ICECandidate::CandidateKind::host, 0x7EFFFFFF}},
                                   3.0));
  ASSERT_TRUE(nominated.has_value()) << iceErrorText(nominated.error());
  // The local end is the host's own LAN address, not the router's.
  EXPECT_EQ(nominated->localIP, NetnsBed::kHostA);
  EXPECT_EQ(nominated->remotePort, 3478);
  // Both addresses answer, and which one wins depends on timing, so either is accepted.
  EXPECT_TRUE(nominated->remoteIP == NetnsBed::kCoturnPrimary || nominated->remoteIP == NetnsBed::kCoturnSecondary);
  EXPECT_EQ(a->agent->state(), ICEState::connected);
}

// Real direct servers whose sockets live where the calling thread is.
class NamespacedDirectFactory final : public HybridTransportFactory {
 public:
  explicit NamespacedDirectFactory(std::shared_ptr<const platform::InterfaceAddressSource> interfaces)
      : interfaces_(std::move(interfaces)) {}
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.environment = Environment{};
    options.interfaces = interfaces_;
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, options);
    // Kept so that the test can read the listener's port and stop the server after the hybrid
    // transport has taken its leg.
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override { return nullptr; }
  std::vector<std::shared_ptr<QUICDirectTransport>> made;

 private:
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_;
};

TEST_F(P2PNetnsTest, AHostInLanBAdvertisesItsAddressTheForwardAndTheReflexiveAddressAfterTheRefresh) {
  ensureMiniupnpd();
  // The same router rule as in the agent's test: without the fresh port, the reflexive address
  // could equal the forward's and not be listed separately.
  bed_->exec("rb", std::string("nft insert rule inet filter postrouting oifname wan0 ip daddr ") +
                       NetnsBed::kCoturnSecondary + " masquerade random");
  // Empties the record of earlier refusals, so that the check at the end sees only this test's.
  platform::takeOutboundRefusals();

  // The viewer's side is a loopback room: nothing of it touches a network.
  platform::ManualExecutor loop;
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link(service);
  service->createRoom("session");
  std::map<std::string, std::shared_ptr<platform::room::Room>> rooms;
  const auto signals = std::make_shared<hybrid_fakes::SignalRecorder>();
  for (const std::string identity : {"host", "viewer"}) {
    service->registerGrant("token-" + identity, {.room = "session", .identity = identity});
    rooms[identity] = platform::room::Room::create(link, &loop);
    rooms[identity]->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                             [](platform::room::RoomResult<void> result) { EXPECT_TRUE(result.has_value()); });
  }
  // Added before the host connects, so that no signal from it is missed.
  rooms["viewer"]->addDelegate(signals);
  // The connects finish only when the loop runs; their callbacks check the results here.
  loop.runUntilIdle();

  // Filled inside the namespace scope and checked after it, once everything that lives there has
  // ended.
  std::vector<ICECandidate> advertised;
  std::uint16_t listenerPort = 0;
  {
    const NetnsBed::Entered inside("b");
    platform::SerialQueue io("qel.test.netns-io");
    platform::SerialQueue iceQueue("com.qel.ice-agent");
    platform::CurlHttpTransport http;
    std::shared_ptr<const platform::InterfaceAddressSource> interfaces = platform::makeSystemInterfaceAddressSource();
    P2PNetworkSettings settings;
    // Gathering asks the secondary address, the one behind the random masquerade, while the query
    // at server start goes to the primary.
    settings.stunServers = {{NetnsBed::kCoturnSecondary, 3478}};
    settings.serverStartStunServer = STUNServer{NetnsBed::kCoturnPrimary, 3478};
    const auto factory = std::make_shared<NamespacedDirectFactory>(interfaces);
    auto host =
        HybridP2PTransport::make(rooms["host"], {},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = HybridPathDiscovery{.interfaces = interfaces,
                                                                   .iceQueue = &iceQueue,
                                                                   .io = &io,
                                                                   .http = &http,
                                                                   .settings = settings,
                                                                   .queryReflexiveAddress = {}}});
    platform::spawn(loop, host->connect("viewer"));
    const auto endpoints = [&] {
      return std::ranges::count_if(signals->received, [](const hybrid_fakes::ReceivedSignal& signal) {
        // A received signal may carry no envelope, so that is tested before its type is read.
        return signal.envelope && signal.envelope->type == "quic-native-endpoint";
      });
    };
    const auto bound = std::chrono::steady_clock::now() + 8s;
    // The endpoint is sent twice: once at first, and again after the refresh.
    while (endpoints() < 2 && std::chrono::steady_clock::now() < bound) {
      // Sleeps only when the loop had nothing to run. Unlike `finish`, this never advances the
      // loop's time; it only runs what the real queues post to it.
      if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(endpoints(), 2) << "miniupnpd's log:\n" << bed_->miniupnpdLog();
    for (const auto& signal : signals->received) {
      if (signal.envelope->type == "quic-native-ice-candidates") {
        // Each such message overwrites the one before, so the last advertised list is the one
        // checked.
        advertised = decodeQUICNativeCandidateEnvelope(signal.envelope->payload).value().iceCandidates();
      }
    }
    // Read while the server is still running; the port is needed for the removal check and the
    // expected candidates.
    listenerPort = factory->made.front()->endpoint()->localPort;
    host->shutdown();
    host.reset();
    // Runs whatever the shutdown posted to the loop before the servers are stopped.
    loop.runUntilIdle();
    for (const auto& made : factory->made) made->stop();
    // The forward goes with the agent the shutdown cancelled. Its removal is
    // a request on the agent's queue and HTTP client, so they must outlive
    // it: wait here, before the scope ends them.
    const auto rule = "dport " + std::to_string(listenerPort);
    const auto removalBound = std::chrono::steady_clock::now() + 5s;
    while (bed_->output("rb", "nft list ruleset").find(rule) != std::string::npos &&
           std::chrono::steady_clock::now() < removalBound) {
      // The loop is kept running during the wait, so that any step of the removal posted to it can
      // proceed.
      if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(20ms);
    }
  }

  using Kind = ICECandidate::CandidateKind;
  ASSERT_EQ(advertised.size(), 3U);
  EXPECT_EQ(advertised[0], (ICECandidate{NetnsBed::kHostB, listenerPort, Kind::host, 0x7EFFFFFF}));
  EXPECT_EQ(advertised[1], (ICECandidate{NetnsBed::kRouterBWan, listenerPort, Kind::upnp, 0x6EFFFFFF}));
  EXPECT_EQ(advertised[2].ip, NetnsBed::kRouterBWan);
  EXPECT_EQ(advertised[2].type, Kind::srflx);
  EXPECT_EQ(advertised[2].priority, 0x64FFFFFFu);
  EXPECT_TRUE(platform::takeOutboundRefusals().empty());

  // The wait above may have ended on its time limit, so the rule's absence is asserted here.
  EXPECT_EQ(bed_->output("rb", "nft list ruleset").find("dport " + std::to_string(listenerPort)), std::string::npos);
}

}  // namespace
}  // namespace qel::transport
