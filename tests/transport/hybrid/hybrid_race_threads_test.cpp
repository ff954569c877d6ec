// The candidate race with every party on a thread of its own, as in the
// program: the hybrid transport's main loop, the network queue of each
// direct transport it dials with, and the host's server over loopback UDP.
// While races run, the viewer is re-bound to its peer and its owner drops
// it from another thread; afterwards nothing is left alive or open. Written
// for the ThreadSanitizer build, and holds in every build.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hybrid_room_fixture.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

// Real direct transports, each on a network queue of its own as the
// program makes them; the factory holds them weakly, so that their last
// reference goes wherever the hybrid transport lets go of it.
class ThreadedDirectFactory final : public HybridTransportFactory {
 public:
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.environment = Environment{};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    const std::lock_guard lock(mutex_);
    made_.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    return std::make_shared<hybrid_fakes::ScriptedRelayLeg>();
  }
  std::vector<std::weak_ptr<QUICDirectTransport>> made() const {
    const std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<QUICDirectTransport>> made_;
};

// A UDP port on loopback that takes every datagram and answers none.
class SilentPort {
 public:
  SilentPort() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback UDP port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(HybridRaceThreadsTest, RacesSurviveARebindAndTheOwnerLettingGoFromAnotherThread) {
  platform::SerialQueue main("qel.test.race-main");
  hybrid_fakes::LocalDiscovery local(main);
  const auto factory = std::make_shared<ThreadedDirectFactory>();
  QUICDirectTransport::Options serverOptions;
  serverOptions.environment = Environment{};
  serverOptions.interfaces =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  const auto server = QUICDirectTransport::make(QUICDirectRole::server, false, serverOptions);
  const SilentPort silent;

  // Each round lets the race run a little longer before the owner acts:
  // from before the first dial to after the win. Odd rounds re-bind the
  // peer first (the race is cancelled and its transports stopped), even
  // rounds only let go while the race holds the transport alive.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    server->stop();
    const auto endpoint = server->startServer("", 0);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
    auto dialled = *endpoint;
    dialled.host = "127.0.0.1";  // the listener answers from the loopback's first address

    auto viewer = HybridP2PTransport::make(
        std::shared_ptr<platform::room::Room>(), {},
        {.mainLoop = &main,
         .factory = factory,
         .pathMonitorQueue = &main,
         .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
         .discovery = local.discovery()});
    const std::weak_ptr<HybridP2PTransport> watched = viewer;
    main.sync([&] {
      viewer->waitForConnection("host", platform::Uuid::generate(), false);
      viewer->lastRemoteICECandidates = {
          {.ip = "127.0.0.1", .port = silent.port(), .type = ICECandidate::CandidateKind::host, .priority = 1}};
      viewer->acceptQUICDirectEndpoint(dialled, "host", viewer->directAttemptGeneration);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    if (round % 2 == 1) {
      main.post([viewer] { viewer->waitForConnection("host", platform::Uuid::generate(), true); });
    }
    viewer.reset();
    ASSERT_TRUE(waitFor([&] { return watched.expired(); })) << "the viewer outlived its races";
  }

  // Every dial transport is gone, with its socket. (The host is not asked
  // to notice: a dial stopped just after it sent its last handshake flight
  // may close before the host can read its close, and the host then waits
  // for its idle timeout.)
  EXPECT_TRUE(waitFor([&] {
    for (const auto& made : factory->made()) {
      if (!made.expired()) return false;
    }
    return true;
  }));
  server->stop();
  main.sync([] {});
}

}  // namespace
}  // namespace qel::transport
