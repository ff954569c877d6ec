// Two costs of the sending side above the relay.
//
// 1. Video chunk packets of 4K-sized frames (512 KiB, 16 KiB chunks) through
//    the hybrid transport's colour delivery to its relay leg -> local relay
//    -> relay receiver, on loopback, against the same packets through the
//    relay publisher's own sendRawPacket on the same connection, in the same
//    run. Both senders wait alike while the publisher has 32 sends pending
//    or 4 MiB are in flight;
//    the rate is of the bytes the receiver got, from the first send to the
//    last record received. The phases alternate and each side's median rate
//    counts.
// 2. Reference-frame recovery's admission of a delta frame on two clean
//    legs against two uncontended std::mutex lock/unlock pairs.
//
// Ends with:
//   ratio hybrid-relay-mbps: <hybrid Mbit/s ÷ raw Mbit/s> (goal >= 0.95)
//   ratio admit-frame: <ns per admitFrame ÷ ns per two lock/unlock pairs> (goal <= 4)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "relay_leg_session.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "relay/local_relay.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/fanout_reference_recovery.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRoom = "bench-hybrid";
constexpr const char* kPublisherToken = "bench-hybrid-publisher";
constexpr const char* kViewerToken = "bench-hybrid-viewer";
constexpr std::size_t kFrameBytes = 512 * 1024;
constexpr std::int64_t kChunkBytes = 16 * 1024;
constexpr int kFramesPerPhase = 48;  // 24 MiB
constexpr int kPhases = 11;          // per side
constexpr int kPendingLimit = 32;
// At most this much sent and not yet received: the relay drops what a slow
// receiver cannot take, and a loss-free run compares the senders, not the
// drops.
constexpr std::uint64_t kWindowBytes = 4 * 1024 * 1024;

using bench::waitFor;

// The relay, a room for its name, the receiver and the hybrid transport with
// its relay leg up.
struct Session : bench::RelayLegSession {
  Session() : RelayLegSession("qel.bench.hybrid-main") {}

  std::unique_ptr<relay::LocalRelay> relay;
  std::shared_ptr<transport::HybridP2PTransport> hybrid;
  std::shared_ptr<transport::QUICRelayTransport> raw;

  std::optional<std::string> start() {
    relay::RelayOptions options;
    options.port = 0;
    if (!options.tokens.add(relay::RelayRole::publisher, "*", kPublisherToken) ||
        !options.tokens.add(relay::RelayRole::subscriber, "*", kViewerToken))
      return "the relay's tokens were refused";
    auto started = relay::LocalRelay::start(std::move(options));
    if (!started) return "the relay did not start: " + started.error();
    relay = std::move(*started);

    if (auto failed = joinRoom(kRoom)) return failed;
    startReceiver(relay->receiverUrl(), kViewerToken, kRoom);
    main.sync([&] {
      hybrid = makeRelayOnlyHybrid(relay->receiverUrl(), kPublisherToken);
      hybrid->connectRelayWithP2PDisabled();
    });
    if (!waitFor([&] {
          return hybrid->mode() == transport::HybridTransportMode::quicRelay &&
                 receiver->state() == transport::QUICRelayReceiverState::connected;
        }))
      return "the relay leg or the receiver did not connect";
    const auto leg = hybrid->currentRelayTransport();
    raw = leg ? leg->transport() : nullptr;
    if (!raw) return "the relay leg has no publisher";
    return std::nullopt;
  }

  // Waits while more than the window is in flight; what stays missing for
  // 200 ms counts as lost and leaves the window.
  void waitForWindow(std::uint64_t sentNotLost, std::uint64_t receivedBefore, std::uint64_t& lost) {
    auto seen = bytesReceived.load() - receivedBefore;
    auto progress = Clock::now();
    while (sentNotLost > seen + kWindowBytes) {
      std::this_thread::yield();
      if (const auto now = bytesReceived.load() - receivedBefore; now != seen) {
        seen = now;
        progress = Clock::now();
      } else if (Clock::now() - progress > 200ms) {
        lost += sentNotLost - seen;
        return;
      }
    }
  }

  ~Session() {
    if (hybrid) {
      main.sync([this] {
        hybrid->shutdown();
        hybrid.reset();
      });
    }
    closeReceiverAndRoom();
  }
};

// The chunk packets of one phase's frames.
std::vector<Bytes> phasePackets(std::uint32_t firstFrame) {
  std::vector<Bytes> packets;
  Bytes frame(kFrameBytes);
  for (int f = 0; f < kFramesPerPhase; ++f) {
    const std::uint32_t id = firstFrame + f;
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(id * 13 + i / 509);
    // Held by name: GCC 12 does not keep a temporary of a range-for header
    // alive through the loop.
    const auto chunks = transport::VideoPacketizer::packetize(frame, id, f == 0, 0, 1000ull * id, kChunkBytes).value();
    for (const auto packet : chunks) packets.emplace_back(packet.begin(), packet.end());
  }
  return packets;
}

// Sends the packets, each retried until taken; Mbit/s of what the receiver
// got, or nothing when it got nothing.
template <class Send>
std::optional<double> phaseMbps(Session& session, const std::vector<Bytes>& packets, Send send) {
  std::uint64_t total = 0;
  for (const auto& packet : packets) total += packet.size();
  const auto receivedBefore = session.bytesReceived.load();
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;  // given up on by the window
  const auto start = Clock::now();
  for (const auto& packet : packets) {
    session.waitForWindow(sent - lost, receivedBefore, lost);
    while (session.raw->pendingSends() >= kPendingLimit || !send(packet)) std::this_thread::yield();
    sent += packet.size();
  }
  return session.arrivedMbps(receivedBefore, total, start);
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5).value_or(0); }

std::optional<double> relayRatio() {
  Session session;
  if (const auto failure = session.start()) {
    std::printf("hybrid relay: %s\n", failure->c_str());
    return std::nullopt;
  }
  const auto hybridSend = [&](const Bytes& packet) {
    return session.hybrid->deliverColourVideoPacket(packet, transport::ColourMediaDestinations::relay(), false)
        .relayAccepted;
  };
  const auto rawSend = [&](const Bytes& packet) { return session.raw->sendRawPacket(packet); };
  std::vector<double> hybridRates, rawRates;
  std::uint32_t frameId = 0;
  (void)phaseMbps(session, phasePackets(frameId), rawSend);  // warm-up
  frameId += kFramesPerPhase;
  for (int phase = 0; phase < kPhases; ++phase) {
    const auto packets = phasePackets(frameId);
    frameId += kFramesPerPhase;
    // Each side goes first in every other pair of phases.
    const auto runHybrid = [&] {
      if (const auto rate = phaseMbps(session, packets, hybridSend)) hybridRates.push_back(*rate);
    };
    const auto runRaw = [&] {
      if (const auto rate = phaseMbps(session, packets, rawSend)) rawRates.push_back(*rate);
    };
    if (phase % 2 == 0) {
      runHybrid();
      runRaw();
    } else {
      runRaw();
      runHybrid();
    }
  }
  if (hybridRates.empty() || rawRates.empty()) return std::nullopt;
  const double hybridMbps = median(hybridRates);
  const double rawMbps = median(rawRates);
  std::printf("deliverColourVideoPacket -> relay: %.0f Mbit/s; sendRawPacket: %.0f Mbit/s (medians of %d phases)\n",
              hybridMbps, rawMbps, kPhases);
  return rawMbps > 0 ? std::optional(hybridMbps / rawMbps) : std::nullopt;
}

// Nanoseconds per call of `work`, the median of several timed blocks.
template <class Work>
double nsPerCall(Work work) {
  constexpr int kBlock = 200'000;
  std::vector<double> blocks;
  for (int b = 0; b < 15; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) work(i);
    blocks.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock);
  }
  return median(blocks);
}

double admitRatio() {
  transport::FanoutReferenceRecovery recovery;
  const auto both = transport::ColourMediaDestinations::direct() | transport::ColourMediaDestinations::relay();
  const transport::PerLegValues connections{1, 2};
  recovery.admitFrame(true, 0, both, connections, {}, 1);
  std::uint64_t now = 2;
  std::uint64_t admitted = 0;
  const double admitNs = nsPerCall([&](int) {
    const auto admission = recovery.admitFrame(false, 0, both, connections, {}, ++now);
    admitted += admission.recoveryEpochs.direct.has_value() + admission.recoveryEpochs.relay.has_value();
  });
  std::mutex first, second;
  std::uint64_t counter = 0;
  const double mutexNs = nsPerCall([&](int i) {
    {
      const std::lock_guard lock(first);
      counter += i;
    }
    {
      const std::lock_guard lock(second);
      counter ^= i;
    }
  });
  std::printf("admitFrame on two clean legs: %.1f ns (%llu leg admissions); two lock/unlock pairs: %.1f ns (%llu)\n",
              admitNs, (unsigned long long)admitted, mutexNs, (unsigned long long)counter);
  return admitNs / mutexNs;
}

}  // namespace

int main() {
  const auto relay = relayRatio();
  const double admit = admitRatio();
  bench::printRatio("hybrid-relay-mbps", relay, 3, ">= 0.95", "the relay session did not come up");
  bench::printRatio("admit-frame", admit, 2, "<= 4");
  return 0;
}
