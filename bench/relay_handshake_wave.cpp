// Handshakes in a clump against the local relay: a good publisher and
// subscriber stream through it at a steady rate while a client opens N QUIC
// connections at once (their Initials leave in one burst), waits for every
// handshake to finish or time out, and closes them all; a few such waves.
//
// Per wave it prints what the relay's UDP socket dropped (the `drops`
// column of /proc/net/udp), the peak of its receive queue (sampled every
// millisecond), the client's handshake time-outs, how long the last
// handshake took, and the good pair's worst one-second p99 latency; the
// same pair's worst second with no wave is the reference.
//
// With two or more CPUs allowed (taskset), the relay's thread runs on the
// first and everything else (the clump, the good pair, the sampler) on the
// others, so the relay's core does nothing but relay.
//
//   bench_relay_handshake_wave [--handshakes N] [--waves W]
//
// Ends with:
//   ratio relay-wave-p99: <worst-second p99 under waves / without> (goal <= 2)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "qel_native_transport_core.h"
#include "relay/local_relay.hpp"
#include "relay/relay_options.hpp"
#include "throughput_relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::platform::quic::QuicConnection;
using qel::platform::quic::QuicConnectionState;
using qel::platform::quic::QuicErrorKind;

constexpr const char* kRoom = "wave";
constexpr const char* kToken = "wave-token";
constexpr std::size_t kRecordBytes = 8 * 1024;
constexpr auto kRecordInterval = 5ms;  // 200 records a second, 13 Mbit/s
constexpr auto kClientHandshakeTimeout = 5s;
constexpr auto kSettle = 2s;  // after a wave's close, before the next

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// --- CPUs -------------------------------------------------------------------

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Threads started from here on inherit the calling thread's CPUs.
void pinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// --- the relay's socket, as the system sees it ------------------------------

struct SocketFigures {
  std::uint64_t receiveQueueBytes = 0;
  std::uint64_t drops = 0;
};

// The IPv4 UDP socket bound to 127.0.0.1:`port`, from /proc/net/udp.
std::optional<SocketFigures> readSocket(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer, drops;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> refs >>
        pointer >> drops;
    if (local != wanted) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return SocketFigures{std::stoull(queues.substr(colon + 1), nullptr, 16), std::stoull(drops)};
  }
  return std::nullopt;
}

// Samples the relay's receive queue every millisecond, keeping the peak.
class QueueSampler {
 public:
  explicit QueueSampler(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~QueueSampler() {
    stop_ = true;
    thread_.join();
  }
  // The peak since the last call.
  std::uint64_t takePeak() { return peak_.exchange(0); }

 private:
  void run() {
    while (!stop_) {
      if (const auto figures = readSocket(port_)) {
        std::uint64_t seen = peak_.load();
        while (figures->receiveQueueBytes > seen && !peak_.compare_exchange_weak(seen, figures->receiveQueueBytes)) {
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// --- the good pair -----------------------------------------------------------

struct Latencies {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, double>> arrivals;  // (arrival µs, latency ms)

  // The worst p99 of the whole seconds from `fromMicros` to `toMicros`.
  std::optional<double> worstSecondP99(std::int64_t fromMicros, std::int64_t toMicros) {
    std::map<std::int64_t, std::vector<double>> seconds;
    {
      const std::lock_guard lock(mutex);
      for (const auto& [at, ms] : arrivals) {
        if (at >= fromMicros && at < toMicros) seconds[(at - fromMicros) / 1'000'000].push_back(ms);
      }
    }
    std::optional<double> worst;
    for (auto& [second, samples] : seconds) {
      const auto p99 = qel::bench::percentile(std::move(samples), 0.99);
      if (p99 && (!worst || *p99 > *worst)) worst = p99;
    }
    return worst;
  }
};

struct Peer {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint8_t state = 0;
  Latencies* latencies = nullptr;

  static void onState(void* context, std::uint8_t state, std::uint8_t, const char*) {
    auto* self = static_cast<Peer*>(context);
    const std::lock_guard lock(self->mutex);
    self->state = state;
    self->changed.notify_all();
  }
  static void onEvent(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
    auto* self = static_cast<Peer*>(context);
    if (kind != NATIVE_TRANSPORT_CORE_EVENT_VIDEO || length < 25 || self->latencies == nullptr) return;
    std::uint64_t sent = 0;
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[13 + i];
    const std::int64_t now = nowMicros();
    const double ms = static_cast<double>(now - static_cast<std::int64_t>(sent)) / 1000.0;
    const std::lock_guard lock(self->latencies->mutex);
    self->latencies->arrivals.emplace_back(now, ms);
  }
  bool waitForState(std::uint8_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return state == wanted; });
  }
};

// A keyframe video record of one chunk carrying its send time (µs) in the
// timestamp field.
std::vector<std::uint8_t> record(std::uint32_t id) {
  std::vector<std::uint8_t> bytes(kRecordBytes, 0x5a);
  bytes[0] = 0x01;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  bytes[5] = bytes[6] = bytes[7] = 0;
  bytes[8] = 1;
  bytes[9] = 1;
  bytes[10] = 0;
  bytes[11] = bytes[12] = 0;
  const auto micros = static_cast<std::uint64_t>(nowMicros());
  for (int i = 0; i < 8; ++i) bytes[13 + i] = static_cast<std::uint8_t>(micros >> (56 - 8 * i));
  const auto payload = static_cast<std::uint32_t>(kRecordBytes - 25);
  for (int i = 0; i < 4; ++i) bytes[21 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
  return bytes;
}

// Sends a record every kRecordInterval until stopped.
class SteadyPublisher {
 public:
  explicit SteadyPublisher(native_transport_core_handle* publisher)
      : publisher_(publisher), thread_([this] { run(); }) {}
  ~SteadyPublisher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const auto start = Clock::now();
    for (std::uint32_t id = 0; !stop_; ++id) {
      std::this_thread::sleep_until(start + id * kRecordInterval);
      const auto bytes = record(id);
      native_transport_core_send_video_packet(publisher_, bytes.data(), bytes.size());
    }
  }

  native_transport_core_handle* publisher_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the clump ----------------------------------------------------------------

struct WaveFigures {
  int ready = 0;
  int timedOut = 0;
  int failedOtherwise = 0;
  double lastHandshakeMs = 0;
};

// LocalRelay names its certificate's file in the trust-anchor variable.
std::string relayCertificatePem() {
  const char* path = std::getenv(qel::platform::quic::kExtraTrustAnchorsVariable);
  if (path == nullptr) return {};
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Opens `count` connections to the relay in one turn of the client's loop,
// waits until each is ready or has failed, and closes them all.
WaveFigures runWave(qel::platform::SerialQueue& queue, qel::platform::quic::QuicEndpoint& endpoint,
                    const qel::platform::quic::QuicAddress& relay, int count) {
  qel::platform::quic::QuicClientConfiguration config;
  config.alpn = qel::relay::kPublisherAlpn;
  config.serverName = "localhost";
  // The relay's own certificate as the only anchor: the system store would
  // be parsed again for every connection, and the client, not the relay,
  // would be what is slow.
  config.trust = qel::platform::quic::QuicTrust::anchors(relayCertificatePem());
  config.transport.handshakeTimeout = kClientHandshakeTimeout;
  struct Tally {
    std::atomic<int> ready{0}, timedOut{0}, failed{0};
    std::atomic<std::int64_t> lastMicros{0};
  } tally;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  const std::int64_t start = nowMicros();
  queue.sync([&] {
    for (int i = 0; i < count; ++i) {
      auto connection = endpoint.connect(config, relay);
      if (!connection) {
        ++tally.failed;
        continue;
      }
      (*connection)->setStateHandler([&tally](QuicConnectionState state, const auto& error) {
        if (state == QuicConnectionState::ready) {
          ++tally.ready;
          tally.lastMicros = nowMicros();
        } else if (state == QuicConnectionState::failed && error && error->kind == QuicErrorKind::timedOut) {
          ++tally.timedOut;
        } else if (state == QuicConnectionState::failed) {
          ++tally.failed;
        }
      });
      connections.push_back(std::move(*connection));
    }
  });
  const auto limit = Clock::now() + kClientHandshakeTimeout + 2s;
  while (tally.ready + tally.timedOut + tally.failed < count && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  queue.sync([&] {
    for (auto& connection : connections) {
      connection->setStateHandler({});
      if (connection->state() == QuicConnectionState::ready) connection->close(0, "wave over");
    }
    connections.clear();
  });
  WaveFigures figures;
  figures.ready = tally.ready;
  figures.timedOut = tally.timedOut;
  figures.failedOtherwise = tally.failed + (count - tally.ready - tally.timedOut - tally.failed);
  figures.lastHandshakeMs = tally.lastMicros > 0 ? static_cast<double>(tally.lastMicros - start) / 1000.0 : 0;
  return figures;
}

int optionValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = optionValue(argc, argv, "--handshakes", 900);
  const int waves = optionValue(argc, argv, "--waves", 3);
  const std::vector<int> cpus = allowedCpus();
  const bool split = cpus.size() >= 2;
  const std::vector<int> relayCpus = split ? std::vector<int>{cpus.front()} : cpus;
  const std::vector<int> clientCpus = split ? std::vector<int>(cpus.begin() + 1, cpus.end()) : cpus;

  qel::bench::liftPublisherQueueLimits();
  pinThisThread(relayCpus);
  auto relay = qel::bench::startThroughputRelay(kRoom, kToken);
  pinThisThread(clientCpus);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    std::printf("ratio relay-wave-p99: not measured (the relay did not start) (goal <= 2)\n");
    return 1;
  }
  const std::uint16_t port = (*relay)->port();
  if (!readSocket(port)) {
    std::printf("ratio relay-wave-p99: not measured (no /proc/net/udp entry for the relay) (goal <= 2)\n");
    return 1;
  }

  Latencies latencies;
  Peer publisherState;
  Peer subscriberState;
  subscriberState.latencies = &latencies;
  auto* publisher = native_transport_core_create();
  auto* subscriber = native_transport_core_create();
  native_transport_core_set_state_callback(publisher, &Peer::onState, &publisherState);
  native_transport_core_set_state_callback(subscriber, &Peer::onState, &subscriberState);
  native_transport_core_set_event_callback(subscriber, &Peer::onEvent, &subscriberState);
  const auto publisherUrl = qel::relay::LocalRelay::publisherUrl(port);
  const auto receiverUrl = qel::relay::LocalRelay::receiverUrl(port);
  native_transport_core_connect_relay_publisher(publisher, publisherUrl.c_str(), kToken, kRoom, 1024);
  native_transport_core_connect_relay_receiver(subscriber, receiverUrl.c_str(), kToken, kRoom);
  if (!publisherState.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED) ||
      !subscriberState.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED)) {
    std::printf("ratio relay-wave-p99: not measured (the good pair could not connect) (goal <= 2)\n");
    return 1;
  }

  qel::platform::SerialQueue clumpQueue("bench.clump", "bench-clump");
  auto endpoint = clumpQueue.sync([&] {
    return qel::platform::quic::QuicEndpoint::bind(clumpQueue, *qel::platform::quic::QuicAddress::parse("127.0.0.1", 0));
  });
  if (!endpoint) {
    std::printf("ratio relay-wave-p99: not measured (no client socket) (goal <= 2)\n");
    return 1;
  }
  const auto relayAddress = *qel::platform::quic::QuicAddress::parse("127.0.0.1", port);

  std::printf("relay on CPU %d, clump, good pair and sampler on CPU(s)", relayCpus.front());
  for (int cpu : clientCpus) std::printf(" %d", cpu);
  std::printf("%s; %d handshakes per wave, %d waves\n", split ? "" : " (not split: one CPU allowed)", handshakes,
              waves);

  std::optional<double> quietP99;
  std::optional<double> worstWaveP99;
  {
    SteadyPublisher steady(publisher);
    QueueSampler sampler(port);
    std::this_thread::sleep_for(1s);  // the pair settles
    const std::int64_t quietStart = nowMicros();
    std::this_thread::sleep_for(kClientHandshakeTimeout + kSettle);
    quietP99 = latencies.worstSecondP99(quietStart, nowMicros());
    std::printf("no wave: worst-second p99 %.2f ms, receive queue peak %llu bytes\n", quietP99.value_or(-1),
                static_cast<unsigned long long>(sampler.takePeak()));
    for (int wave = 1; wave <= waves; ++wave) {
      const auto before = readSocket(port).value_or(SocketFigures{});
      sampler.takePeak();
      const std::int64_t waveStart = nowMicros();
      const WaveFigures figures = runWave(clumpQueue, **endpoint, relayAddress, handshakes);
      std::this_thread::sleep_for(kSettle);
      const auto after = readSocket(port).value_or(SocketFigures{});
      const auto p99 = latencies.worstSecondP99(waveStart, nowMicros());
      if (p99 && (!worstWaveP99 || *p99 > *worstWaveP99)) worstWaveP99 = p99;
      std::printf(
          "wave %d: relay socket dropped %llu datagrams, receive queue peak %llu bytes; client: %d ready (last after "
          "%.0f ms), %d handshake time-outs, %d other failures; good pair worst-second p99 %.2f ms\n",
          wave, static_cast<unsigned long long>(after.drops - before.drops),
          static_cast<unsigned long long>(sampler.takePeak()), figures.ready, figures.lastHandshakeMs,
          figures.timedOut, figures.failedOtherwise, p99.value_or(-1));
      std::fflush(stdout);
    }
  }

  clumpQueue.sync([&] { (*endpoint)->close(); });
  native_transport_core_destroy(subscriber);
  native_transport_core_destroy(publisher);
  relay->reset();
  if (!quietP99 || !worstWaveP99 || *quietP99 <= 0) {
    std::printf("ratio relay-wave-p99: not measured (the good pair delivered nothing) (goal <= 2)\n");
    return 1;
  }
  std::printf("ratio relay-wave-p99: %.2f (goal <= 2) worst second %.2f ms under waves, %.2f ms without\n",
              *worstWaveP99 / *quietP99, *worstWaveP99, *quietP99);
  return 0;
}
