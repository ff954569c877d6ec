// The host's colour delivery of one video chunk through the hybrid
// transport (direct leg only: fan-out off) against the connected direct
// transport's own frame-aware send of the same chunk, in the same run, on
// loopback. Only the send calls are timed: between chunks the sender waits,
// untimed, until the direct transport has room, so neither side drops. The
// ratio is of the median call.
//
// Ends with: ratio colour-delivery: <ns per chunk through
// deliverColourVideoPacket ÷ ns per chunk through sendRawVideoPacket>
// (goal <= 1.1), and the allocations per chunk the delivery adds to the
// direct transport's own (0 expected).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "bench_support.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1'200;
constexpr int kWarmUp = 20'000;
constexpr int kChunks = 100'000;

transport::QUICDirectTransport::Options options(std::shared_ptr<platform::SerialQueue> queue) {
  transport::QUICDirectTransport::Options options;
  options.networkQueue = std::move(queue);
  options.environment = transport::Environment{};
  options.interfaces =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  return options;
}

// A host and a player connected on loopback; the host's transport is the
// direct leg of a hybrid transport.
struct Path {
  std::shared_ptr<platform::SerialQueue> hostQueue = std::make_shared<platform::SerialQueue>("qel.bench.colour-host");
  std::shared_ptr<platform::SerialQueue> clientQueue =
      std::make_shared<platform::SerialQueue>("qel.bench.colour-client");
  std::shared_ptr<transport::QUICDirectTransport> host =
      transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, options(hostQueue));
  std::shared_ptr<transport::QUICDirectTransport> client =
      transport::QUICDirectTransport::make(transport::QUICDirectRole::client, false, options(clientQueue));
  platform::ManualExecutor mainLoop;
  std::shared_ptr<transport::HybridP2PTransport> hybrid;

  bool connect() {
    auto endpoint = host->startServer("", 0);
    if (!endpoint) return false;
    std::promise<bool> done;
    client->connectToServer(
        "127.0.0.1", endpoint->port, endpoint->tlsFingerprint,
        {"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"}, endpoint->clientAuth, 5.0,
        [&](std::expected<void, transport::QUICDirectError> result) { done.set_value(result.has_value()); });
    if (!done.get_future().get()) return false;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (host->state() != transport::QUICDirectState::connected && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (host->state() != transport::QUICDirectState::connected) return false;
    // Only the sending thread's allocations are the measured code's.
    hostQueue->sync([] { bench::allocationsUncounted = true; });
    clientQueue->sync([] { bench::allocationsUncounted = true; });
    hybrid = transport::HybridP2PTransport::make(
        std::shared_ptr<platform::room::Room>(), transport::HybridTransportConfig{},
        {.mainLoop = &mainLoop, .pathMonitorQueue = &mainLoop, .pathSources = [] { return nullptr; }});
    hybrid->isInitiator = true;
    hybrid->installDirectTransport(transport::makeHybridDirectLeg(host));
    hybrid->setMode(transport::HybridTransportMode::quicP2P);
    return true;
  }

  ~Path() {
    hybrid.reset();
    host->stop();
    client->stop();
    hostQueue->sync([] {});
    clientQueue->sync([] {});
  }

  void waitForRoom() const {
    while (host->pendingSends() >= host->pendingSendLimit() / 2) std::this_thread::yield();
  }
};

// A one-chunk delta frame: the 25-byte chunk header, then payload.
std::vector<std::uint8_t> chunk(std::uint32_t frameId) {
  std::vector<std::uint8_t> bytes(kChunk, 0x5C);
  bytes[0] = 0x01;
  bytes[1] = std::uint8_t(frameId >> 24);
  bytes[2] = std::uint8_t(frameId >> 16);
  bytes[3] = std::uint8_t(frameId >> 8);
  bytes[4] = std::uint8_t(frameId);
  bytes[5] = bytes[6] = bytes[7] = 0;
  bytes[8] = 1;
  bytes[9] = 0;
  return bytes;
}

// One side's timings: a duration per call, so that a call the scheduler
// interrupted does not weigh on the typical one.
struct Samples {
  std::vector<double> ns;
  std::uint64_t allocations = 0;
  int refused = 0;

  double medianNs() const { return bench::percentile(ns, 0.5).value_or(0); }
  double allocationsPerChunk() const { return ns.empty() ? 0 : static_cast<double>(allocations) / ns.size(); }
};

template <class Send>
void timeOne(const Path& path, std::uint32_t& frameId, Samples& samples, Send send) {
  const auto bytes = chunk(frameId++);
  path.waitForRoom();
  const auto before = bench::allocations.load(std::memory_order_relaxed);
  const auto start = Clock::now();
  const bool accepted = send(bytes);
  const auto spent = Clock::now() - start;
  samples.allocations += bench::allocations.load(std::memory_order_relaxed) - before;
  samples.ns.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
  if (!accepted) ++samples.refused;
}

}  // namespace

int main() {
  Path path;
  if (!path.connect()) {
    bench::printRatio("colour-delivery", std::nullopt, 2, "<= 1.1", "the direct path did not connect");
    return 0;
  }
  std::uint32_t frameId = 0;
  const auto raw = [&](std::span<const std::uint8_t> bytes) {
    return path.host->sendRawVideoPacket(bytes, *transport::peekVideoPacketHeader(bytes));
  };
  const auto delivered = [&](std::span<const std::uint8_t> bytes) {
    return path.hybrid->deliverColourVideoPacket(bytes).directAccepted;
  };
  // The two alternate chunk by chunk: both meet the same load.
  Samples raws;
  Samples deliveries;
  for (int i = 0; i < kWarmUp; ++i) timeOne(path, frameId, raws, raw);
  raws = {};
  for (int i = 0; i < kChunks; ++i) {
    timeOne(path, frameId, raws, raw);
    timeOne(path, frameId, deliveries, delivered);
  }
  const double rawNs = raws.medianNs();
  const double deliveryNs = deliveries.medianNs();
  const double rawAllocations = raws.allocationsPerChunk();
  const double deliveryAllocations = deliveries.allocationsPerChunk();
  const int refused = raws.refused + deliveries.refused;
  std::printf(
      "sendRawVideoPacket: %.0f ns per chunk (median), %.2f allocations; deliverColourVideoPacket: %.0f ns per chunk, "
      "%.2f allocations; %d chunks refused\n",
      rawNs, rawAllocations, deliveryNs, deliveryAllocations, refused);
  std::printf("allocations per chunk added by the delivery: %.2f (0 expected)\n",
              std::max(0.0, deliveryAllocations - rawAllocations));
  bench::printRatio("colour-delivery", rawNs > 0 ? std::optional(deliveryNs / rawNs) : std::nullopt, 2, "<= 1.1",
                    "no chunk was timed");
  return 0;
}
