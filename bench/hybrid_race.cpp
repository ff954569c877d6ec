// The viewer's candidate race on loopback: from an accepted endpoint whose
// advertisement holds 8 addresses, 7 of which never answer (UDP ports that
// take every datagram and reply to none), to the hybrid transport in
// quicP2P; against one connectToServer of a direct transport to the
// answering address, in the same run. Every address is dialled at once, so
// the silent ones should cost nothing but making their transports.
//
// Ends with: ratio race-connect: <p50 of the race ÷ p50 of the one dial>
// (goal <= 1.3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/runtime/serial_queue.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 100;
constexpr int kSilentAddresses = 7;

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double millisecondsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// A loopback UDP port that takes every datagram and answers none.
struct SilentPort {
  SilentPort() {
    socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~SilentPort() {
    if (socket >= 0) ::close(socket);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int socket = -1;
  std::uint16_t port = 0;
};

// No gateway answers: the race asks none.
class NoHttp final : public platform::HttpTransport {
 public:
  asio::awaitable<platform::HttpOutcome> send(platform::HttpRequest) override {
    co_return std::unexpected(platform::HttpTransportError{.reason = "not in this benchmark"});
  }
};

transport::QUICDirectTransport::Options directOptions() {
  transport::QUICDirectTransport::Options options;
  options.environment = transport::Environment{};
  options.interfaces =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  return options;
}

// The program's direct transports (each on a network queue of its own),
// without the system's interface list or environment.
class DirectFactory final : public transport::HybridTransportFactory {
 public:
  std::shared_ptr<transport::HybridDirectLeg> makeDirectTransport(transport::QUICDirectRole role,
                                                                  bool remoteDesktopMode) override {
    return transport::makeHybridDirectLeg(
        transport::QUICDirectTransport::make(role, remoteDesktopMode, directOptions()));
  }
  std::shared_ptr<transport::HybridRelayLeg> makeRelayPublisher() override { return nullptr; }
};

// The endpoint the host advertises, dialled on 127.0.0.1: the listener
// answers from the loopback's first address.
std::optional<transport::QUICDirectEndpoint> restart(transport::QUICDirectTransport& host) {
  host.stop();
  auto endpoint = host.startServer("", 0);
  if (!endpoint) return std::nullopt;
  endpoint->host = "127.0.0.1";
  return *endpoint;
}

struct Race {
  platform::SerialQueue& main;
  std::shared_ptr<transport::HybridP2PTransport> viewer;
  std::vector<transport::ICECandidate> silent;
  std::promise<void>* reached = nullptr;  // set on the main loop

  std::optional<double> run(const transport::QUICDirectEndpoint& endpoint) {
    std::promise<void> direct;
    Clock::time_point begin;
    main.sync([&] {
      viewer->waitForConnection("host", platform::Uuid::generate(), true);
      viewer->lastRemoteICECandidates = silent;
      reached = &direct;
      begin = Clock::now();
      viewer->acceptQUICDirectEndpoint(endpoint, "host", viewer->directAttemptGeneration);
    });
    auto done = direct.get_future();
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return millisecondsSince(begin);
  }
};

std::optional<double> oneDial(const transport::QUICDirectEndpoint& endpoint) {
  const auto client = transport::QUICDirectTransport::make(transport::QUICDirectRole::client, false, directOptions());
  std::promise<bool> done;
  const auto begin = Clock::now();
  client->connectToServer(
      endpoint.host, endpoint.port, endpoint.tlsFingerprint,
      std::set<std::string>(endpoint.capabilities.begin(), endpoint.capabilities.end()), endpoint.clientAuth, 1.5,
      [&](std::expected<void, transport::QUICDirectError> result) { done.set_value(result.has_value()); });
  const bool ok = done.get_future().get();
  const double ms = millisecondsSince(begin);
  client->stop();
  return ok ? std::optional(ms) : std::nullopt;
}

}  // namespace

int main() {
  // The transports' lines are not what is measured; both sides are quiet.
  spdlog::set_level(spdlog::level::warn);
  platform::SerialQueue main("bench.race-main");
  NoHttp http;
  transport::P2PNetworkSettings settings;
  settings.upnpEnabled = false;
  settings.browserProbeServers.clear();
  const transport::HybridPathDiscovery discovery{
      .interfaces = std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{}),
      .iceQueue = &main,
      .io = &main,
      .http = &http,
      .settings = settings,
      .queryReflexiveAddress = [](transport::STUNServer, double) -> asio::awaitable<transport::STUNResult> {
        co_return std::unexpected(transport::STUNError::of(transport::STUNError::Kind::timeout));
      }};

  std::vector<std::unique_ptr<SilentPort>> ports;
  Race race{.main = main, .viewer = nullptr, .silent = {}};
  for (int index = 0; index < kSilentAddresses; ++index) {
    ports.push_back(std::make_unique<SilentPort>());
    if (ports.back()->port == 0) {
      std::fprintf(stderr, "no loopback UDP port\n");
      return 1;
    }
    race.silent.push_back({.ip = "127.0.0.1",
                           .port = ports.back()->port,
                           .type = transport::ICECandidate::CandidateKind::host,
                           .priority = static_cast<std::uint32_t>(1000 - index)});
  }
  race.viewer =
      transport::HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), transport::HybridTransportConfig{},
                                          {.mainLoop = &main,
                                           .factory = std::make_shared<DirectFactory>(),
                                           .pathMonitorQueue = &main,
                                           .pathSources = [] { return nullptr; },
                                           .discovery = discovery});
  race.viewer->onModeChange = [&race](transport::HybridTransportMode mode, const std::string&) {
    if (mode != transport::HybridTransportMode::quicP2P || race.reached == nullptr) return;
    std::exchange(race.reached, nullptr)->set_value();
  };

  const auto host = transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, directOptions());
  std::vector<double> raced;
  std::vector<double> reference;
  int failures = 0;
  // Interleaved, so that a busy machine weighs on both alike.
  for (int round = 0; round < kRounds; ++round) {
    const auto forRace = restart(*host);
    const auto ms = forRace ? race.run(*forRace) : std::nullopt;
    if (ms) {
      raced.push_back(*ms);
    } else {
      ++failures;
    }
    const auto forDial = restart(*host);
    if (const auto dialMs = forDial ? oneDial(*forDial) : std::nullopt) {
      reference.push_back(*dialMs);
    } else {
      ++failures;
    }
  }
  main.sync([&] { race.viewer->shutdown(); });
  race.viewer.reset();
  host->stop();
  main.sync([] {});
  if (raced.empty() || reference.empty()) {
    std::printf("ratio race-connect: not measured (%d failed rounds) (goal <= 1.3)\n", failures);
    return 1;
  }
  std::printf("race of %d addresses (%d silent) to quicP2P: p50 %.3f ms, p99 %.3f ms (%zu rounds)\n",
              kSilentAddresses + 1, kSilentAddresses, percentile(raced, 0.5), percentile(raced, 0.99), raced.size());
  std::printf("one connectToServer: p50 %.3f ms, p99 %.3f ms (%zu rounds)\n", percentile(reference, 0.5),
              percentile(reference, 0.99), reference.size());
  if (failures > 0) std::printf("failed rounds: %d\n", failures);
  std::printf("ratio race-connect: %.2f (goal <= 1.3)\n", percentile(raced, 0.5) / percentile(reference, 0.5));
  return 0;
}
