// Publisher -> local relay -> receiver on loopback, through the transport
// core's C interface on both ends: sustained throughput with the publisher
// pushing as fast as its queue takes records, and per-record latency (send
// call to the receiver's event) at that load and at a paced 50 Mbit/s.
// The QUIC layer's raw bulk throughput, measured in the same run, stands
// beside it.
//
// Ends with:
//   ratio relay-mbps: <sustained Mbit/s> (goal >= 400)
//   ratio relay-p99-ms-at-50mbps: <p99 ms> (goal < 20)
#include <algorithm>
#include <atomic>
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

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One room and one token serve both ends: the relay is started with them, and the publisher and
// the receiver connect with them.
constexpr const char* kRoom = "bench";
constexpr const char* kToken = "bench-token";
constexpr std::size_t kRecordBytes = 64 * 1024;
constexpr auto kSaturatedRun = 6s;
constexpr auto kPacedRun = 5s;
// At 65536 bytes a record this is about 95.4 records a second, or one every 10.49 ms.
constexpr double kPacedMbps = 50;

// Both ends run in this process and read the same steady clock, so the time stamped by the sender
// can be subtracted on arrival without any clock synchronisation.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// A video chunk record that carries its send time in the timestamp field.
std::vector<std::uint8_t> record(std::uint32_t id) {
  // The first 25 bytes are the header, with its multi-byte fields most significant byte first; the
  // rest stays filler. Bytes 13 to 20 also hold filler until stamp() writes the send time, so a
  // record must be stamped before it is sent.
  std::vector<std::uint8_t> bytes(kRecordBytes, 0x5a);
  bytes[0] = 0x01;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  bytes[5] = bytes[6] = bytes[7] = 0;
  bytes[8] = 1;  // one chunk
  bytes[9] = 1;  // every record a keyframe: the media-aware queue never waits for one
  bytes[10] = 0;
  bytes[11] = bytes[12] = 0;
  // The payload length excludes the header: 65536 - 25 = 65511, or 0xFFE7, so bytes 21 to 24
  // become 00 00 FF E7.
  const auto payload = static_cast<std::uint32_t>(kRecordBytes - 25);
  for (int i = 0; i < 4; ++i) bytes[21 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
  return bytes;
}

// Writes the time in the byte order in which Receiver::onEvent reads it back; offset 13 and the
// order must change in both places together.
void stamp(std::vector<std::uint8_t>& bytes) {
  const auto micros = static_cast<std::uint64_t>(nowMicros());
  for (int i = 0; i < 8; ++i) bytes[13 + i] = static_cast<std::uint8_t>(micros >> (56 - 8 * i));
}

// What the subscriber's callbacks share with the measuring thread, all under one mutex. The core
// is given a raw pointer to it, so it must outlive the subscriber handle.
struct Receiver {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint8_t state = 0;
  std::uint64_t bytes = 0;
  std::vector<double> latenciesMs;
  bool measuring = false;

  static void onState(void* context, std::uint8_t state, std::uint8_t, const char*) {
    auto* self = static_cast<Receiver*>(context);
    const std::lock_guard lock(self->mutex);
    self->state = state;
    self->changed.notify_all();
  }
  static void onEvent(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
    // A record shorter than its header is dropped before the timestamp is read from bytes 13 to
    // 20.
    if (kind != NATIVE_TRANSPORT_CORE_EVENT_VIDEO || length < 25) return;
    std::uint64_t sent = 0;
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[13 + i];
    // Taken before the lock, so waiting for the mutex does not count as latency.
    const double ms = static_cast<double>(nowMicros() - static_cast<std::int64_t>(sent)) / 1000.0;
    auto* self = static_cast<Receiver*>(context);
    const std::lock_guard lock(self->mutex);
    // Outside start() and stop() arrivals are ignored, which keeps them out of both the byte count
    // and the latencies.
    if (!self->measuring) return;
    self->bytes += length;
    self->latenciesMs.push_back(ms);
  }
  bool waitForState(std::uint8_t wanted) {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait, so a state reached before this call is not
    // missed; after 15 s the result is false.
    return changed.wait_for(lock, 15s, [&] { return state == wanted; });
  }
  void start() {
    const std::lock_guard lock(mutex);
    measuring = true;
    bytes = 0;
    latenciesMs.clear();
  }
  std::uint64_t received() {
    const std::lock_guard lock(mutex);
    return bytes;
  }
  // Until nothing has arrived for 200 ms (at most 10 s).
  void waitForQuiet() {
    const auto limit = Clock::now() + 10s;
    auto last = received();
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(200ms);
      const auto now = received();
      if (now == last) return;
      last = now;
    }
  }
  std::pair<std::uint64_t, std::vector<double>> stop() {
    const std::lock_guard lock(mutex);
    measuring = false;
    return {bytes, latenciesMs};
  }
};

struct Publisher {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint8_t state = 0;
  static void onState(void* context, std::uint8_t state, std::uint8_t, const char*) {
    auto* self = static_cast<Publisher*>(context);
    const std::lock_guard lock(self->mutex);
    self->state = state;
    self->changed.notify_all();
  }
  bool waitForState(std::uint8_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return state == wanted; });
  }
};

// Takes the values by copy because nth_element reorders them. The index is rounded down: with 477
// samples and p = 0.99, 0.99 * 476 = 471.24 picks index 471. No samples give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// `mbps` leaves out the tail that arrives after sending ends, while `records` and the percentiles
// include it, so one cannot be computed from the other.
struct Figures {
  double mbps = 0;
  double p50 = 0;
  double p99 = 0;
  std::size_t records = 0;
};

// Sends for `duration`, paced to `mbps` (0: as fast as the queue takes
// records, retrying a full queue), then gives the tail a moment to arrive.
Figures run(native_transport_core_handle* publisher, Receiver& receiver, std::chrono::milliseconds duration,
            double mbps) {
  auto bytes = record(0);
  receiver.start();
  const auto start = Clock::now();
  // Zero when unpaced; the division by it below is reached only when `mbps` is above zero.
  const double recordsPerSecond = mbps * 1e6 / 8.0 / static_cast<double>(kRecordBytes);
  std::uint32_t id = 0;
  while (Clock::now() - start < duration) {
    if (mbps > 0) {
      // Due times count from the start of the run, not from the previous send, so delays do not
      // add up: at 50 Mbit/s record 100 is due at 1.048576 s. A late sender finds its due time
      // past and catches up without sleeping.
      const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(id * 1e6 / recordsPerSecond));
      std::this_thread::sleep_until(due);
    }
    bytes[1] = static_cast<std::uint8_t>(id >> 24);
    bytes[2] = static_cast<std::uint8_t>(id >> 16);
    bytes[3] = static_cast<std::uint8_t>(id >> 8);
    bytes[4] = static_cast<std::uint8_t>(id);
    stamp(bytes);
    while (!native_transport_core_send_video_packet(publisher, bytes.data(), bytes.size())) {
      std::this_thread::sleep_for(50us);
      // Stamped again for each attempt, so latency runs from the attempt that was accepted and
      // excludes the wait for room in the queue.
      stamp(bytes);
      // Leaves only the retry loop; the outer condition then ends the run. Without it a queue that
      // stays full would hold the run beyond its duration.
      if (Clock::now() - start >= duration) break;
    }
    ++id;
  }
  // Read before waiting for the tail, so that the wait does not lengthen the time the throughput
  // is divided by.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Throughput counts what arrived while the publisher was sending; the
  // latency figures also take in the tail still on its way.
  const auto receivedInTime = receiver.received();
  receiver.waitForQuiet();
  auto [received, latencies] = receiver.stop();
  received = receivedInTime;
  Figures figures;
  figures.mbps = static_cast<double>(received) * 8 / seconds / 1e6;
  figures.records = latencies.size();
  figures.p50 = percentile(latencies, 0.50);
  figures.p99 = percentile(latencies, 0.99);
  return figures;
}

}  // namespace

int main() {
  qel::bench::liftPublisherQueueLimits();
  // Runs before the relay starts, so the two do not compete for the machine. The factor turns
  // bytes a second into Mbit/s.
  const double rawMbps = qel::bench::ourThroughput(qel::bench::identity(), 128u << 20, 2) * 8 / 1e6;
  auto relay = qel::bench::startThroughputRelay(kRoom, kToken);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    std::printf("ratio relay-mbps: reference missing (the relay did not start) (goal >= 400)\n");
    return 1;
  }

  Publisher publisherState;
  Receiver receiver;
  auto* publisher = native_transport_core_create();
  auto* subscriber = native_transport_core_create();
  // Callbacks are set before connecting, so the change to connected cannot slip past the waits
  // below.
  native_transport_core_set_state_callback(publisher, &Publisher::onState, &publisherState);
  native_transport_core_set_state_callback(subscriber, &Receiver::onState, &receiver);
  native_transport_core_set_event_callback(subscriber, &Receiver::onEvent, &receiver);
  const auto publisherUrl = qel::relay::LocalRelay::publisherUrl((*relay)->port());
  const auto receiverUrl = qel::relay::LocalRelay::receiverUrl((*relay)->port());
  native_transport_core_connect_relay_publisher(publisher, publisherUrl.c_str(), kToken, kRoom, 1024);
  native_transport_core_connect_relay_receiver(subscriber, receiverUrl.c_str(), kToken, kRoom);
  if (!publisherState.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED) ||
      !receiver.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED)) {
    std::printf("ratio relay-mbps: reference missing (could not connect to the relay) (goal >= 400)\n");
    return 1;
  }

  // The paced run goes first, so no backlog from the saturated one can add to its latencies.
  const auto paced = run(publisher, receiver, kPacedRun, kPacedMbps);
  const auto saturated = run(publisher, receiver, kSaturatedRun, 0);
  // Read while the relay still exists; it is released below.
  const auto room = (*relay)->counters().room(kRoom);

  // Both handles go while the callback contexts and the relay are still alive.
  native_transport_core_destroy(subscriber);
  native_transport_core_destroy(publisher);
  relay->reset();

  std::printf("quic raw:          %.0f Mbit/s (one connection, 128 MiB bulk, best of 2)\n", rawMbps);
  std::printf("relay sustained:   %.0f Mbit/s (%zu records of %zu KiB), latency p50 %.2f ms, p99 %.2f ms\n",
              saturated.mbps, saturated.records, kRecordBytes / 1024, saturated.p50, saturated.p99);
  std::printf("relay at %.0f Mbit/s: %.1f Mbit/s received, latency p50 %.2f ms, p99 %.2f ms\n", kPacedMbps, paced.mbps,
              paced.p50, paced.p99);
  std::printf("relay drops: %llu\n", static_cast<unsigned long long>(room.drops));
  std::printf("ratio relay-mbps: %.0f (goal >= 400; raw QUIC %.0f)\n", saturated.mbps, rawMbps);
  std::printf("ratio relay-p99-ms-at-50mbps: %.2f (goal < 20)\n", paced.p99);
  return 0;
}
