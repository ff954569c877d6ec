// Two costs of the stream sender on the relay-only set-up.
//
// 1. 512 KiB frames (a 4K picture's encoded size) at 30 frames/s through
//    HybridStreamSender::sendVideoFrame (relay chunks, Reed-Solomon 0.1)
//    -> local relay -> relay receiver, against the same frames cut by
//    VideoPacketizer, given VideoFECParityBuilder parity and handed straight
//    to the same relay connection's sendRawPacket, in the same run. Both
//    sides hand in a frame per frame interval, as an encoder does (back to
//    back, the relay sheds what the receiver cannot take). The rate is of
//    the bytes the receiver got, from the first send to the last record.
//    The phases alternate and each side's median rate counts.
// 2. The sender's chunk pacing: how late each chunk after the first starts
//    against its target (the first chunk's start + the pacing interval ×
//    its index), against a bare clock_nanosleep(TIMER_ABSTIME) loop to the
//    same targets. A chunk's start is seen where it is observable without
//    touching the send path: its arrival at the receiver, so the sender's
//    figure also holds the loopback path's jitter.
//
// 3. A viewer's retransmission request on the main loop: one whose bitmap is
//    8 KiB of ones against one naming exactly the 40 chunks of the frame it
//    asks about, each answered by resending those 40 chunks (medians of
//    alternating requests).
// 4. One 20 ms stereo Opus frame with its extension bytes through
//    sendAudioDirect, against TransportAudioPacket::encode of the same packet
//    (the previous frame riding along, as the colour preset sends it) and one
//    sendRawPacket of it on the relay connection (medians of alternating
//    calls).
//
// Ends with:
//   ratio sender-video-mbps: <sender Mbit/s ÷ raw Mbit/s> (goal >= 0.9)
//   ratio chunk-pacing: <p99 lateness of chunks ÷ p99 lateness of the sleep loop> (goal <= 2)
//   ratio nak-hostile: <µs for the 8 KiB bitmap ÷ µs for the 40-chunk bitmap> (goal <= 2)
//   ratio audio-direct: <µs per sendAudioDirect ÷ µs per encode + sendRawPacket> (goal <= 2)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "relay_leg_session.hpp"
#include "throughput_relay.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "relay/local_relay.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRoom = "bench-sender";
constexpr const char* kPublisherToken = "bench-sender-publisher";
constexpr std::size_t kFrameBytes = 512 * 1024;
constexpr int kFrameRate = 30;
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / kFrameRate);
constexpr int kFramesPerPhase = 60;
constexpr int kPhases = 5;  // per side
constexpr int kPendingLimit = 32;
// The relay leg's chunk: 49,128 bytes with its 25-byte header.
constexpr std::int64_t kMaxPayload = 49'128 - 25;

using bench::waitFor;

transport::StreamMetadata description() {
  return transport::StreamMetadata{
      .streamId = "bench",
      .name = "Sender bench",
      .startTime = {},
      .video = transport::VideoConfig(transport::SMVideoCodec::h264, 3840, 2160, kFrameRate, 1, 8,
                                      transport::ChromaSubsampling::yuv420, false, false, 150'000'000,
                                      transport::ColorConfig::rec709()),
      .audio = transport::AudioConfig::none(),
  };
}

// The relay, a room, the receiver and the sender streaming over its relay
// leg.
struct Session : bench::RelayLegSession {
  Session() : RelayLegSession("qel.bench.sender-main") {}

  std::unique_ptr<relay::LocalRelay> relay;
  std::shared_ptr<transport::HybridStreamSender> sender;
  std::shared_ptr<transport::QUICRelayTransport> raw;
  // Arrival of each video chunk by (frame id, chunk index), while recording.
  std::atomic<bool> recording{false};
  std::mutex arrivalsMutex;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::int64_t> arrivals;  // guarded by arrivalsMutex

  std::optional<std::string> start() {
    bench::liftPublisherQueueLimits();
    auto started = bench::startThroughputRelay("*", kPublisherToken);
    if (!started) return "the relay did not start: " + started.error();
    relay = std::move(*started);

    if (auto failed = joinRoom(kRoom)) return failed;
    onRecord = [this](const std::vector<std::uint8_t>& bytes, std::int64_t now) {
      if (recording.load(std::memory_order_relaxed) && bytes.size() >= 25 && bytes[0] == 0x01) {
        const std::uint32_t frameId =
            std::uint32_t(bytes[1]) << 24 | std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 8 | bytes[4];
        const auto index = std::uint16_t(bytes[5] << 8 | bytes[6]);
        const std::lock_guard lock(arrivalsMutex);
        arrivals.emplace(std::pair(frameId, index), now);
      }
    };
    startReceiver(relay->receiverUrl(), kPublisherToken, kRoom);
    main.sync([&] {
      sender = transport::HybridStreamSender::make(room, transport::SenderConfig::colourSession(),
                                                   makeRelayOnlyHybrid(relay->receiverUrl(), kPublisherToken), main);
    });
    auto starting = platform::spawn(main, sender->startStream(description()));
    starting.join();
    if (!starting.result()) return "the stream did not start";
    if (!waitFor([&] {
          const std::lock_guard lock(sender->state().lock);
          return sender->state().cachedTransportMode == transport::HybridTransportMode::quicRelay &&
                 sender->transport()->isMediaPathConnected() &&
                 receiver->state() == transport::QUICRelayReceiverState::connected;
        }))
      return "the relay leg or the receiver did not connect";
    const auto leg = sender->transport()->currentRelayTransport();
    raw = leg ? leg->transport() : nullptr;
    if (!raw) return "the relay leg has no publisher";
    return std::nullopt;
  }

  ~Session() {
    if (sender) {
      main.sync([this] {
        sender->stopStream();
        sender->transport()->shutdown();
        sender.reset();
      });
    }
    raw.reset();
    closeReceiverAndRoom();
  }
};

std::vector<Bytes> phaseFrames(std::uint32_t seed) {
  std::vector<Bytes> frames(kFramesPerPhase, Bytes(kFrameBytes));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (std::size_t i = 0; i < kFrameBytes; ++i) frames[f][i] = std::uint8_t((seed + f) * 13 + i / 509);
  }
  return frames;
}

// Each frame's chunk packets and then its Reed-Solomon parity, as the
// sender's relay chunks and colour preset give them.
std::vector<std::vector<Bytes>> rawPackets(const std::vector<Bytes>& frames, std::uint32_t firstFrameId) {
  std::vector<std::vector<Bytes>> packets;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto id = std::uint32_t(firstFrameId + f);
    const auto chunks =
        transport::VideoPacketizer::packetize(frames[f], id, false, 0, 33'333ull * id, kMaxPayload).value();
    auto& framePackets = packets.emplace_back();
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const auto packet : chunks) {
      framePackets.emplace_back(packet.begin(), packet.end());
      payloads.push_back(packet.subspan(25));
    }
    for (auto& parity : transport::VideoFECParityBuilder::reedSolomonPackets(id, payloads, 0.1F))
      framePackets.push_back(std::move(parity));
  }
  return packets;
}

// Mbit/s of what the receiver got from `run`'s first send on, or nothing.
template <class Run>
std::optional<double> phaseMbps(Session& session, std::uint64_t expectedBytes, Run run) {
  const auto receivedBefore = session.bytesReceived.load();
  const auto start = Clock::now();
  run();
  return session.arrivedMbps(receivedBefore, expectedBytes, start);
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5).value_or(0); }

struct Results {
  std::optional<double> mbpsRatio;
  std::optional<double> pacingRatio;
  std::optional<double> nakRatio;
  std::optional<double> audioRatio;
};

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Median µs of the main loop's handling of a request whose bitmap is 8 KiB
// of ones, over that of a request naming the frame's own 40 chunks.
std::optional<double> nakHostileRatio(Session& session) {
  auto& sender = *session.sender;
  constexpr std::uint32_t kFrame = 0x7FFF0000;
  constexpr int kChunks = 40;
  constexpr int kRounds = 200;
  const auto request = [](std::size_t bitmapBytes) {
    Bytes bytes(5 + bitmapBytes, 0xFF);
    bytes[0] = 7;
    for (int i = 0; i < 4; ++i) bytes[std::size_t(1 + i)] = std::uint8_t(kFrame >> (24 - 8 * i));
    return bytes;
  };
  const Bytes hostile = request(8192);
  const Bytes named = request(kChunks / 8);
  // Kept afresh before every request, so each one resends all 40.
  const auto keepFrame = [&] {
    const auto ids = sender.transport()->connectedLegConnectionIDs();
    const auto nowMs = std::uint64_t(session.main.clocks().monotonicNow().time_since_epoch() / 1ms);
    const std::lock_guard lock(sender.state().lock);
    for (int i = 0; i < kChunks; ++i) {
      sender.state().retransmitBuffer.store({kFrame,
                                             std::uint16_t(i),
                                             Bytes(1000, std::uint8_t(i)),
                                             nowMs,
                                             transport::ColourMediaDestinations::relay(),
                                             {ids.direct, ids.relay},
                                             0});
    }
  };
  const std::unordered_set<std::string> viewers{"bench-viewer"};
  std::vector<double> hostileUs, namedUs;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool isHostile : {round % 2 == 0, round % 2 != 0}) {
      keepFrame();
      double us = 0;
      session.main.sync([&] {
        const auto start = Clock::now();
        sender.processControlMessage(isHostile ? hostile : named, "bench-viewer", viewers);
        us = microsecondsSince(start);
      });
      (isHostile ? hostileUs : namedUs).push_back(us);
      std::this_thread::sleep_for(2ms);  // the relay drains what was resent
    }
  }
  const double hostileMedian = median(hostileUs);
  const double namedMedian = median(namedUs);
  std::printf("retransmission request: 8 KiB bitmap %.1f µs; 40-chunk bitmap %.1f µs (medians of %d)\n", hostileMedian,
              namedMedian, kRounds);
  if (namedMedian <= 0) return std::nullopt;
  return hostileMedian / namedMedian;
}

// Median µs of sendAudioDirect with extension bytes, over that of encoding
// the same frame and handing it to the relay connection.
std::optional<double> audioDirectRatio(Session& session) {
  auto& sender = *session.sender;
  constexpr int kRounds = 1000;
  const Bytes opus(320, 0x5A);      // 20 ms of stereo Opus at about 128 kbit/s
  const Bytes extension(48, 0x3C);  // the frame's extension bytes
  std::vector<double> directUs, rawUs;
  std::uint32_t sequence = 0;
  std::optional<transport::TransportAudioPacketRedundancy> previous;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t timestamp = 20'000ull * std::uint64_t(round);
    for (const bool direct : {round % 2 == 0, round % 2 != 0}) {
      const auto start = Clock::now();
      if (direct) {
        sender.sendAudioDirect(opus, timestamp, std::span<const std::uint8_t>(extension));
        directUs.push_back(microsecondsSince(start));
      } else {
        // The same bytes the sender builds: the colour preset's packets
        // carry the previous frame.
        if (const auto packet = transport::TransportAudioPacket::encode(sequence, timestamp, opus, previous)) {
          (void)session.raw->sendRawPacket(*packet);
        }
        previous = transport::TransportAudioPacketRedundancy{sequence++, opus};
        rawUs.push_back(microsecondsSince(start));
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  const double directMedian = median(directUs);
  const double rawMedian = median(rawUs);
  std::printf("audio frame: sendAudioDirect %.2f µs; encode + sendRawPacket %.2f µs (medians of %d)\n", directMedian,
              rawMedian, kRounds);
  if (rawMedian <= 0) return std::nullopt;
  return directMedian / rawMedian;
}

// p99 lateness in µs of a clock_nanosleep(TIMER_ABSTIME) loop to the targets
// a frame's chunks have.
double bareSleepP99Us(std::uint64_t intervalNs, int chunks, int frames) {
  std::vector<double> lateness;
  for (int f = 0; f < frames; ++f) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const auto startNs = std::int64_t(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
    for (int i = 1; i < chunks; ++i) {
      const auto target = startNs + std::int64_t(intervalNs) * i;
      const timespec until{time_t(target / 1'000'000'000), long(target % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      lateness.push_back(double(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - target) / 1000.0);
    }
    std::this_thread::sleep_for(kFrameInterval - std::chrono::nanoseconds(intervalNs * chunks));
  }
  return bench::percentile(std::move(lateness), 0.99).value_or(0);
}

Results run() {
  Session session;
  if (const auto failure = session.start()) {
    std::printf("sender bench: %s\n", failure->c_str());
    return {};
  }
  auto& sender = *session.sender;
  const auto chunkCount = std::int64_t(transport::VideoPacketizer::chunkCount(kFrameBytes, kMaxPayload).value_or(1));
  const std::uint64_t intervalNs = sender.chunkPacingInterval(chunkCount);

  std::uint32_t senderFrameId = 0;  // the sender numbers its frames from 0
  std::uint32_t rawFrameId = 1u << 30;
  std::vector<double> senderRates, rawRates;
  std::vector<double> lateness;
  for (int phase = 0; phase < kPhases; ++phase) {
    const auto frames = phaseFrames(std::uint32_t(phase * kFramesPerPhase));
    const auto packets = rawPackets(frames, rawFrameId);
    rawFrameId += kFramesPerPhase;
    std::uint64_t expected = 0;
    for (const auto& frame : packets)
      for (const auto& packet : frame) expected += packet.size();

    const auto runSender = [&] {
      {
        const std::lock_guard lock(session.arrivalsMutex);
        session.arrivals.clear();
      }
      session.recording = true;
      const auto first = senderFrameId;
      const auto rate = phaseMbps(session, expected, [&] {
        auto task = platform::spawn(session.main, [&]() -> asio::awaitable<void> {
          const auto start = Clock::now();
          for (int f = 0; f < kFramesPerPhase; ++f) {
            auto send = sender.sendVideoFrame(frames[f], f == 0, 33'333ull * f, 0);
            co_await std::move(send);
            const auto next = start + kFrameInterval * (f + 1);
            if (const auto now = Clock::now(); now < next) co_await platform::sleepFor(session.main, next - now);
          }
        });
        task.join();
      });
      senderFrameId += kFramesPerPhase;
      session.recording = false;
      if (rate) senderRates.push_back(*rate);
      const std::lock_guard lock(session.arrivalsMutex);
      for (auto id = first; id != senderFrameId; ++id) {
        const auto zero = session.arrivals.find({id, 0});
        if (zero == session.arrivals.end()) continue;
        for (std::int64_t i = 1; i < chunkCount; ++i) {
          const auto chunk = session.arrivals.find({id, std::uint16_t(i)});
          if (chunk == session.arrivals.end()) continue;
          const auto target = zero->second + std::int64_t(intervalNs) * i;
          lateness.push_back(double(std::max<std::int64_t>(0, chunk->second - target)) / 1000.0);
        }
      }
    };
    const auto runRaw = [&] {
      const auto rate = phaseMbps(session, expected, [&] {
        const auto start = Clock::now();
        for (int f = 0; f < kFramesPerPhase; ++f) {
          for (const auto& packet : packets[f]) {
            while (session.raw->pendingSends() >= kPendingLimit || !session.raw->sendRawPacket(packet))
              std::this_thread::yield();
          }
          std::this_thread::sleep_until(start + kFrameInterval * (f + 1));
        }
      });
      if (rate) rawRates.push_back(*rate);
    };
    // Each side goes first in every other phase.
    if (phase % 2 == 0) {
      runSender();
      runRaw();
    } else {
      runRaw();
      runSender();
    }
  }
  Results results;
  const auto stats = sender.transportStats();
  if (!senderRates.empty() && !rawRates.empty()) {
    const double senderMbps = median(senderRates);
    const double rawMbps = median(rawRates);
    std::printf(
        "sendVideoFrame: %.0f Mbit/s; packetize + parity + sendRawPacket: %.0f Mbit/s (medians of %d "
        "phases; %llu frames sent, %llu dropped)\n",
        senderMbps, rawMbps, kPhases, (unsigned long long)stats.videoFramesSent,
        (unsigned long long)stats.droppedFrameCount);
    if (rawMbps > 0) results.mbpsRatio = senderMbps / rawMbps;
  }
  const auto chunkP99 = bench::percentile(lateness, 0.99);
  const double bareP99 = bareSleepP99Us(intervalNs, int(chunkCount), kFramesPerPhase * kPhases);
  if (chunkP99 && bareP99 > 0) {
    std::printf("chunk starts (%zu, %lld per frame, %.0f µs apart): p99 %.0f µs late; sleep loop: p99 %.1f µs late\n",
                lateness.size(), (long long)chunkCount, double(intervalNs) / 1000, *chunkP99, bareP99);
    results.pacingRatio = *chunkP99 / bareP99;
  }
  results.nakRatio = nakHostileRatio(session);
  results.audioRatio = audioDirectRatio(session);
  return results;
}

}  // namespace

int main() {
  const auto results = run();
  bench::printRatio("sender-video-mbps", results.mbpsRatio, 3, ">= 0.9", "the relay session did not come up");
  bench::printRatio("chunk-pacing", results.pacingRatio, 2, "<= 2", "no chunk timings");
  bench::printRatio("nak-hostile", results.nakRatio, 2, "<= 2", "no request timings");
  bench::printRatio("audio-direct", results.audioRatio, 2, "<= 2", "no audio timings");
  return 0;
}
