// The direct path's media on loopback: records from the host to the player
// through both transports (send path, primary stream framing, the player's
// read loop) against the raw QUIC layer's bulk transfer of the same bytes
// in the same run; and the latency of 1,200-byte chunks sent at 50 Mbit/s,
// from the host's send to the player's delivery.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quic_bulk.hpp"
#include "transport/direct/quic_direct_transport.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

// 256 MiB, which is exactly 4,096 records of 65,536 bytes. It must stay a multiple of kBulkRecord,
// because the receiver waits for exactly this total.
constexpr std::size_t kBulkBytes = 256u << 20;
constexpr std::size_t kBulkRecord = 65'536;
constexpr std::size_t kChunk = 1'200;
// Counts the chunks' own bytes only; framing and packet headers come on top.
constexpr double kChunkRateMbps = 50.0;
constexpr auto kLatencyRun = std::chrono::seconds(3);

transport::QUICDirectTransport::Options options(std::shared_ptr<platform::SerialQueue> queue) {
  transport::QUICDirectTransport::Options options;
  options.networkQueue = std::move(queue);
  options.environment = transport::Environment{};
  options.interfaces =
      std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  return options;
}

// A host and a player connected on loopback.
struct DirectPath {
  // The queues are declared before the transports because the transports' initialisers use them;
  // members are destroyed in reverse, so the queues also go last.
  std::shared_ptr<platform::SerialQueue> hostQueue = std::make_shared<platform::SerialQueue>("qel.bench.direct-host");
  std::shared_ptr<platform::SerialQueue> clientQueue =
      std::make_shared<platform::SerialQueue>("qel.bench.direct-client");
  std::shared_ptr<transport::QUICDirectTransport> host =
      transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, options(hostQueue));
  std::shared_ptr<transport::QUICDirectTransport> client =
      transport::QUICDirectTransport::make(transport::QUICDirectRole::client, false, options(clientQueue));

  // Returns true only when both ends are connected. A false result can mean that the host didn't
  // start, the client was refused, or the host didn't follow in time.
  bool connect() {
    auto endpoint = host->startServer("", 0);
    if (!endpoint) return false;
    std::promise<bool> done;
    client->connectToServer("127.0.0.1", endpoint->port, endpoint->tlsFingerprint,
                            {"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"},
                            endpoint->clientAuth, 5.0, [&](std::expected<void, transport::QUICDirectError> result) {
                              done.set_value(result.has_value());
                            });
    if (!done.get_future().get()) return false;
    // The client's success doesn't show that the host has reached its connected state yet, and the
    // callers send from the host at once. So its state is polled each millisecond for up to five
    // seconds.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (host->state() != transport::QUICDirectState::connected && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return host->state() == transport::QUICDirectState::connected;
  }

  ~DirectPath() {
    client->onFrameReceived = nullptr;
    host->stop();
    client->stop();
    // Lets the work that the stops left on each queue run before the members are destroyed.
    hostQueue->sync([] {});
    clientQueue->sync([] {});
  }

  // Keeps the host below its pending limit: the send path never waits, so
  // a sender that keeps up with the network watches the count.
  void waitForRoom(int below) const {
    while (host->pendingSends() >= below) std::this_thread::yield();
  }
};

// Bytes per second of records from host to player, the best of `runs`.
std::optional<double> directThroughput(int runs) {
  // A failed run makes the whole result empty instead of being skipped, so the best figure stands
  // for a full set of successful runs.
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    // Each run gets a connection of its own, set up before the clock starts, so neither the
    // handshake nor state from an earlier run counts.
    DirectPath path;
    if (!path.connect()) return std::nullopt;
    std::atomic<std::size_t> received{0};
    std::promise<void> all;
    path.client->onFrameReceived = [&](const transport::QUICReceivedFrame& frame) {
      // fetch_add returns the old total, so the size is added again to get the new one: the last
      // record takes 268,369,920 to 268,435,456. Testing for equality fires once, which matters
      // because a promise can't be set twice. It relies on `packet` holding the whole record,
      // first byte included.
      if (received.fetch_add(frame.packet.size()) + frame.packet.size() == kBulkBytes) all.set_value();
    };
    std::vector<std::uint8_t> record(kBulkRecord, 0x5a);
    record[0] = 0x09;
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kBulkBytes; sent += kBulkRecord) {
      // Stops two short of the limit: were it 64, sending would go on once 61 or fewer are
      // pending. A refused record ends the measurement, as the total could no longer be reached.
      path.waitForRoom(path.host->pendingSendLimit() - 2);
      if (!path.host->sendRawPersistent(record, false)) return std::nullopt;
    }
    // The clock stops when the last record is delivered, not when it is handed to the send path,
    // so records still queued at the host count towards the time.
    if (all.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(kBulkBytes) / seconds);
  }
  return best;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// Milliseconds from the host's send to the player's delivery of 1,200-byte
// chunks, sent at 50 Mbit/s.
std::optional<Latency> chunkLatency() {
  DirectPath path;
  if (!path.connect()) return std::nullopt;
  std::mutex mutex;
  std::vector<double> samples;
  path.client->onFrameReceived = [&](const transport::QUICReceivedFrame& frame) {
    // Read before the lock is taken, so waiting for the mutex doesn't count as latency. Host and
    // player share one process and one steady clock, so the two times can be subtracted directly.
    const auto now = Clock::now().time_since_epoch().count();
    std::int64_t sentAt = 0;
    // The send time starts at offset 1, after the leading byte, and is copied with memcpy because
    // that position isn't aligned for a 64-bit integer.
    std::memcpy(&sentAt, frame.packet.data() + 1, sizeof sentAt);
    std::lock_guard guard(mutex);
    // Gives milliseconds where the clock ticks in nanoseconds: a difference of 2,500,000 becomes
    // 2.5.
    samples.push_back(static_cast<double>(now - sentAt) / 1e6);
  };
  // 1,200 bytes are 9,600 bits, which at 50 Mbit/s last about 192,000 ns; three seconds hold about
  // 15,625 chunks.
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(kChunk * 8 / (kChunkRateMbps * 1e6) * 1e9));
  std::vector<std::uint8_t> chunk(kChunk, 0x33);
  chunk[0] = 0x09;
  const auto start = Clock::now();
  std::size_t sent = 0;
  // `next` advances along the schedule and not from the current time, so a late chunk is followed
  // by quicker ones and the average rate holds.
  for (auto next = start; next - start < kLatencyRun; next += interval) {
    while (Clock::now() < next) std::this_thread::yield();
    // Stamped at the actual send, not at the scheduled time, so a late wake of this thread doesn't
    // show as latency of the path.
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(chunk.data() + 1, &now, sizeof now);
    // Only accepted chunks are counted, since a refused one will never be delivered and would make
    // the check below fail.
    if (path.host->sendRawPersistent(chunk, false)) ++sent;
  }
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    {
      // The inner scope frees the mutex before the sleep, so the player's callback can go on
      // adding samples.
      std::lock_guard guard(mutex);
      if (samples.size() == sent) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard guard(mutex);
  // A missing chunk voids the measurement: percentiles over the rest would hide the worst case.
  // The check for an empty list covers a run in which no chunk was accepted.
  if (samples.size() != sent || samples.empty()) return std::nullopt;
  return Latency{*bench::percentile(samples, 0.50), *bench::percentile(samples, 0.99)};
}

}  // namespace

int main() {
  const auto id = bench::identity();
  // Uses the same byte count and number of runs as the direct transfer, so that the two rates can
  // be divided.
  const double raw = bench::ourThroughput(id, kBulkBytes, 3);
  const auto direct = directThroughput(3);
  const double rawMbps = raw * 8 / 1e6;
  const std::optional<double> directMbps = direct ? std::optional(*direct * 8 / 1e6) : std::nullopt;
  std::printf("raw QUIC bulk: %.0f Mbit/s; direct records: %s%.0f Mbit/s\n", rawMbps, directMbps ? "" : "failed ",
              directMbps.value_or(0));
  std::optional<double> ratio;
  // Stays empty if the direct transfer failed or the raw rate is zero, so there is no division by
  // zero. For example, 4,000 over 5,000 Mbit/s gives 0.80, which just meets the goal.
  if (directMbps && raw > 0) ratio = *directMbps / rawMbps;
  bench::printRatio("direct-mbps", ratio, 2, ">= 0.8", directMbps ? nullptr : "the direct transfer failed");

  const auto latency = chunkLatency();
  if (latency) {
    // Despite the word "ratio", this is the p99 itself in milliseconds, with no reference to
    // divide by.
    std::printf("ratio direct-p99-ms: %.2f (goal < 5), p50 %.2f ms\n", latency->p99, latency->p50);
  } else {
    bench::printRatio("direct-p99-ms", std::nullopt, 2, "< 5", "chunks were lost or the path failed");
  }
  return 0;
}
