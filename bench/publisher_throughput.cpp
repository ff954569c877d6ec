// The relay publisher transport -> local relay -> the transport core's relay
// receiver on loopback: sustained throughput with the transport's caller
// sending as fast as the transport takes records (paced by pendingSends, as
// the stream sender is), once on the core backend and once on the platform
// path with protocol version 3. The QUIC layer's raw bulk throughput,
// measured in the same run, stands beside it.
//
// Ends with:
//   ratio publisher-mbps: <Mbit/s> (goal >= 400; raw QUIC <Mbit/s>)
//   ratio publisher-platform-mbps: <Mbit/s> (goal >= 400)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_native_transport_core.h"
#include "quic_bulk.hpp"
#include "relay/local_relay.hpp"
#include "throughput_relay.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::transport::Environment;
using qel::transport::QUICRelayState;
using qel::transport::QUICRelayTransport;

constexpr const char* kToken = "bench-token";
constexpr std::size_t kRecordBytes = 64 * 1024;
constexpr auto kWarmUp = 1s;
constexpr auto kRun = 5s;

// A single-chunk video record; every one a keyframe, so the media-aware
// queues never wait for one.
std::vector<std::uint8_t> record(std::uint32_t id) {
  std::vector<std::uint8_t> bytes(kRecordBytes, 0x5a);
  bytes[0] = 0x01;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  bytes[5] = bytes[6] = bytes[7] = 0;
  bytes[8] = 1;
  bytes[9] = 1;
  bytes[10] = bytes[11] = bytes[12] = 0;
  const auto payload = static_cast<std::uint32_t>(kRecordBytes - 25);
  for (int i = 0; i < 4; ++i) bytes[21 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
  return bytes;
}

struct Receiver {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint8_t state = 0;
  std::uint64_t bytes = 0;  // guarded by mutex

  static void onState(void* context, std::uint8_t state, std::uint8_t, const char*) {
    auto* self = static_cast<Receiver*>(context);
    const std::lock_guard lock(self->mutex);
    self->state = state;
    self->changed.notify_all();
  }
  static void onEvent(void* context, std::uint8_t kind, const std::uint8_t*, std::size_t length) {
    if (kind != NATIVE_TRANSPORT_CORE_EVENT_VIDEO) return;
    auto* self = static_cast<Receiver*>(context);
    const std::lock_guard lock(self->mutex);
    self->bytes += length;
  }
  bool waitForState(std::uint8_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return state == wanted; });
  }
  std::uint64_t received() {
    const std::lock_guard lock(mutex);
    return bytes;
  }
};

// Mbit/s that reached the receiver while the caller sent; nothing when the
// transport could not connect.
std::optional<double> measure(qel::relay::LocalRelay& relay, const std::string& room, Environment environment,
                              int pendingLimit) {
  Receiver receiver;
  auto* subscriber = native_transport_core_create();
  native_transport_core_set_state_callback(subscriber, &Receiver::onState, &receiver);
  native_transport_core_set_event_callback(subscriber, &Receiver::onEvent, &receiver);
  const auto url = qel::relay::LocalRelay::receiverUrl(relay.port());
  native_transport_core_connect_relay_receiver(subscriber, url.c_str(), kToken, room.c_str());

  qel::transport::QUICRelayTransportOptions options;
  options.environment = [environment] { return environment; };
  options.pathSources = [] { return std::unique_ptr<qel::platform::NetworkPathSource>(); };
  auto transport = QUICRelayTransport::create(std::move(options));
  transport->connect(url, kToken, room);
  const auto deadline = Clock::now() + 15s;
  while (transport->state() != QUICRelayState::connected && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::optional<double> mbps;
  if (transport->state() == QUICRelayState::connected &&
      receiver.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED)) {
    auto bytes = record(0);
    std::uint32_t id = 0;
    const auto send = [&](Clock::duration duration) {
      const auto until = Clock::now() + duration;
      while (Clock::now() < until) {
        if (transport->pendingSends() >= pendingLimit) {
          std::this_thread::sleep_for(20us);
          continue;
        }
        ++id;
        for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        transport->sendRawFrame(bytes);
      }
    };
    send(kWarmUp);
    const auto before = receiver.received();
    const auto start = Clock::now();
    send(kRun);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    mbps = static_cast<double>(receiver.received() - before) * 8 / seconds / 1e6;
    std::printf("%s: %.0f Mbit/s (%s, %s, %llu records handed over, %llu dropped by the backend)\n", room.c_str(),
                *mbps, transport->transportEngine().c_str(), transport->carrierLabel().c_str(),
                static_cast<unsigned long long>(id), static_cast<unsigned long long>(transport->backpressureDrops()));
  }
  transport->disconnect();
  transport.reset();
  native_transport_core_destroy(subscriber);
  return mbps;
}

}  // namespace

int main() {
  qel::bench::liftPublisherQueueLimits();
  const double rawMbps = qel::bench::ourThroughput(qel::bench::identity(), 128u << 20, 2) * 8 / 1e6;
  auto relay = qel::bench::startThroughputRelay("*", kToken);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    std::printf("ratio publisher-mbps: reference missing (the relay did not start) (goal >= 400)\n");
    std::printf("ratio publisher-platform-mbps: reference missing (the relay did not start) (goal >= 400)\n");
    return 1;
  }

  // The core queues up to 240 records of its own; the platform path keeps
  // no queue, so its caller bounds what is in flight.
  const auto core = measure(**relay, "bench-core", {}, 200);
  const auto platform = measure(
      **relay, "bench-platform-v3",
      {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_V2", "1"}, {"QEL_NATIVE_RELAY_V3", "1"}}, 64);
  relay->reset();

  std::printf("quic raw: %.0f Mbit/s (one connection, 128 MiB bulk, best of 2)\n", rawMbps);
  if (core) {
    std::printf("ratio publisher-mbps: %.0f (goal >= 400; raw QUIC %.0f)\n", *core, rawMbps);
  } else {
    std::printf("ratio publisher-mbps: not measured (the core backend did not connect) (goal >= 400)\n");
  }
  if (platform) {
    std::printf("ratio publisher-platform-mbps: %.0f (goal >= 400)\n", *platform);
  } else {
    std::printf("ratio publisher-platform-mbps: not measured (version 3 did not connect) (goal >= 400)\n");
  }
  return core && platform ? 0 : 1;
}
