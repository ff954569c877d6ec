// The relay receiver at the end of the whole relay path on loopback: the
// relay publisher transport (core backend) -> local relay -> this receiver
// on relay v1, as the player uses it. Two figures:
// - throughput with the publisher sending as fast as it takes records
//   (single-chunk keyframes of 64 KiB), beside the QUIC layer's raw bulk
//   throughput measured in the same run;
// - the latency from handing a frame to the publisher to its publication by
//   the receiver, at 50 Mbit/s (100 frames a second of four chunks each).
//
// Ends with:
//   ratio receiver-mbps: <Mbit/s> (goal >= 400; raw QUIC <Mbit/s>)
//   ratio receiver-p99-ms: <ms> (goal < 10; p50 <ms>)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/serial_queue.hpp"
#include "quic_bulk.hpp"
#include "relay/local_relay.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qel;
using transport::QUICRelayReceiver;
using transport::QUICRelayReceiverState;
using transport::QUICRelayState;
using transport::QUICRelayTransport;

constexpr const char* kToken = "bench-token";
constexpr std::size_t kRecordBytes = 64 * 1024;
constexpr auto kWarmUp = 1s;
constexpr auto kRun = 5s;

std::uint64_t nowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

struct Path {
  platform::SerialQueue main{"com.qel.bench.main", "bench-main"};
  std::unique_ptr<QUICRelayReceiver> receiver;
  std::shared_ptr<QUICRelayTransport> publisher;
  std::mutex mutex;
  std::uint64_t bytes = 0;          // guarded by mutex
  std::vector<double> latenciesMs;  // guarded by mutex
  platform::Subscription subscription;

  bool connect(relay::LocalRelay& relay, const std::string& room) {
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main;
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    receiver = std::make_unique<QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::orderedStream,
                                                  .programmeFeedback = true},
        std::move(services));
    subscription = receiver->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const double latency = static_cast<double>(nowMicros() - frame.timestampUs) / 1000.0;
      const std::lock_guard lock(mutex);
      bytes += core::byteCount(frame.data);
      latenciesMs.push_back(latency);
    });
    const auto url = relay::LocalRelay::receiverUrl(relay.port());
    receiver->connect(url, kToken, room);
    transport::QUICRelayTransportOptions options;
    options.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    publisher = QUICRelayTransport::create(std::move(options));
    publisher->connect(url, kToken, room);
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      if (publisher->state() == QUICRelayState::connected && receiver->state() == QUICRelayReceiverState::connected) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void close() {
    receiver->disconnect();
    publisher->disconnect();
    receiver.reset();
    publisher.reset();
  }

  std::uint64_t received() {
    const std::lock_guard lock(mutex);
    return bytes;
  }

  // Sends one frame's chunks; every frame is a keyframe, so nothing waits
  // for one.
  void sendFrame(std::uint32_t id, std::size_t size, std::int64_t chunk, int pendingLimit) {
    std::vector<std::uint8_t> frame(size, static_cast<std::uint8_t>(id));
    auto packets = transport::VideoPacketizer::packetize(frame, id, true, 0, nowMicros(), chunk).value();
    for (const auto packet : packets) {
      while (publisher->pendingSends() >= pendingLimit) std::this_thread::sleep_for(20us);
      publisher->sendRawFrame(packet);
    }
  }
};

std::optional<double> throughput(relay::LocalRelay& relay) {
  Path path;
  if (!path.connect(relay, "bench-throughput")) return std::nullopt;
  std::uint32_t id = 0;
  const auto send = [&](Clock::duration duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) path.sendFrame(++id, kRecordBytes - 25, kRecordBytes, 200);
  };
  send(kWarmUp);
  const auto before = path.received();
  const auto start = Clock::now();
  send(kRun);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double mbps = static_cast<double>(path.received() - before) * 8 / seconds / 1e6;
  std::printf("throughput: %.0f Mbit/s (%u frames handed over, %llu records received)\n", mbps, id,
              static_cast<unsigned long long>(path.receiver->framesReceived()));
  path.close();
  return mbps;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

std::optional<Latency> latency(relay::LocalRelay& relay) {
  Path path;
  if (!path.connect(relay, "bench-latency")) return std::nullopt;
  // 50 Mbit/s: 62,500 bytes every 10 ms, in four chunks.
  constexpr std::size_t kFrame = 62'500;
  constexpr auto kInterval = 10ms;
  std::uint32_t id = 0;
  const auto pace = [&](Clock::duration duration) {
    auto next = Clock::now();
    const auto until = next + duration;
    while (Clock::now() < until) {
      path.sendFrame(++id, kFrame, kFrame / 4 + 1, 1000);
      next += kInterval;
      std::this_thread::sleep_until(next);
    }
  };
  pace(kWarmUp);
  {
    const std::lock_guard lock(path.mutex);
    path.latenciesMs.clear();
  }
  pace(kRun);
  std::this_thread::sleep_for(200ms);
  std::vector<double> samples;
  {
    const std::lock_guard lock(path.mutex);
    samples = path.latenciesMs;
  }
  path.close();
  if (samples.empty()) return std::nullopt;
  std::ranges::sort(samples);
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  std::printf("latency: %zu frames, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", samples.size(), at(0.5), at(0.99),
              samples.back());
  return Latency{at(0.5), at(0.99)};
}

}  // namespace

int main() {
  // Large queue limits on the core's publisher and the relay: the benchmark
  // measures the path, not the queues' shedding.
  ::setenv("QEL_NATIVE_RELAY_QUEUE_MAX_BYTES", "268435456", 1);
  ::setenv("QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS", "2000", 1);

  const double rawMbps = qel::bench::ourThroughput(qel::bench::identity(), 128u << 20, 2) * 8 / 1e6;

  relay::RelayOptions options;
  options.port = 0;
  options.queueCapacity = 4096;
  options.queueMaxBytes = 256u << 20;
  options.queueMaxAge = 2s;
  (void)options.tokens.add(relay::RelayRole::publisher, "*", kToken);
  (void)options.tokens.add(relay::RelayRole::subscriber, "*", kToken);
  auto relay = relay::LocalRelay::start(std::move(options));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    std::printf("ratio receiver-mbps: reference missing (the relay did not start) (goal >= 400)\n");
    std::printf("ratio receiver-p99-ms: reference missing (the relay did not start) (goal < 10)\n");
    return 1;
  }
  const auto mbps = throughput(**relay);
  const auto delay = latency(**relay);
  relay->reset();

  std::printf("quic raw: %.0f Mbit/s (one connection, 128 MiB bulk, best of 2)\n", rawMbps);
  if (mbps) {
    std::printf("ratio receiver-mbps: %.0f (goal >= 400; raw QUIC %.0f)\n", *mbps, rawMbps);
  } else {
    std::printf("ratio receiver-mbps: not measured (the path did not connect) (goal >= 400)\n");
  }
  if (delay) {
    std::printf("ratio receiver-p99-ms: %.2f (goal < 10; p50 %.2f)\n", delay->p99, delay->p50);
  } else {
    std::printf("ratio receiver-p99-ms: not measured (the path did not connect) (goal < 10)\n");
  }
  return mbps && delay ? 0 : 1;
}
