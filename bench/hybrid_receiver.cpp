// The hybrid stream receiver's video path, from transport records to
// published frames, against a plain memcpy of the same bytes in the same run.
//
// The stream is the relay reassembly's: a 2 MiB key frame and 29 inter frames
// of 768 KiB (4K-sized, about 400 Mbit/s at 30 frames a second), cut by
// VideoPacketizer into chunk records of 1,200 bytes (a datagram's size) with
// XOR parity over groups of 8 chunks after each frame's chunks. Every 50th
// chunk (2 %) is never delivered, at most one per parity group, so parity
// restores each one and every frame is published. The records are prepared
// outside the timing; the timed loop is the receiver's: each record goes in
// through the transport's record handler (the copy and the hop to the parse
// queue included), the parse queue runs, and frames are put together,
// repaired, passed by the delivery gate and published.
//
// Beside it, the relay receiver's reassembly of the same frames in 1,200-byte
// records, nothing lost (parse and insert only, frames in order), measured in
// the same run; bench_relay_reassembly gives it with its reorder buffer.
//
// Ends with: ratio hybrid-reassembly: <memcpy time ÷ ours> (goal >= 0.25)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/network/network_path_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using namespace qel::transport;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKeyFrameBytes = 2 * 1024 * 1024;
constexpr std::size_t kInterFrameBytes = 768 * 1024;
constexpr std::size_t kFramesPerGroup = 30;
constexpr std::int64_t kChunkRecordBytes = 1200;  // header included
constexpr std::int64_t kParityGroup = 8;
constexpr std::size_t kLossEvery = 50;  // 2 %
constexpr int kRepetitions = 7;

struct Stream {
  std::vector<Bytes> frames;  // contents, in id order
  std::size_t totalBytes = 0;
};

const Stream& stream() {
  static const Stream built = [] {
    Stream s;
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kFramesPerGroup; ++i) {
      Bytes frame(i == 0 ? kKeyFrameBytes : kInterFrameBytes);
      for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
      s.totalBytes += frame.size();
      s.frames.push_back(std::move(frame));
    }
    return s;
  }();
  return built;
}

// One group's records as the transport hands them over: each frame's chunks
// but the lost ones, then its parity. Ids from `firstId`.
struct Records {
  std::vector<Bytes> records;
  std::size_t lost = 0;
};

Records recordsFor(std::uint32_t firstId) {
  const Stream& s = stream();
  Records out;
  std::size_t chunkNumber = 0;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const auto id = firstId + static_cast<std::uint32_t>(i);
    auto packets = VideoPacketizer::packetize(s.frames[i], id, i == 0, 0, 33'333 * static_cast<std::uint64_t>(id),
                                              kChunkRecordBytes - static_cast<std::int64_t>(videoChunkHeaderSize));
    if (!packets) std::abort();
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const auto packet : *packets) {
      payloads.push_back(packet.subspan(videoChunkHeaderSize));
      // Losses 50 chunks apart never share a group of 8.
      if (++chunkNumber % kLossEvery == 0) {
        ++out.lost;
        continue;
      }
      out.records.emplace_back(packet.begin(), packet.end());
    }
    for (auto& parity : VideoFECParityBuilder::xorPackets(id, payloads, kParityGroup)) {
      out.records.push_back(std::move(parity));
    }
  }
  return out;
}

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().totalBytes));
}

void BM_Memcpy(benchmark::State& state) {
  const Stream& s = stream();
  Bytes destination(kKeyFrameBytes);
  for (auto _ : state) {
    for (const auto& frame : s.frames) {
      std::memcpy(destination.data(), frame.data(), frame.size());
      benchmark::DoNotOptimize(destination.data());
      benchmark::ClobberMemory();
    }
  }
  countBytes(state);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Repetitions(kRepetitions);

// The network never changes here.
class QuietPath final : public qel::platform::NetworkPathSource {
 public:
  void start(qel::platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// A receiver whose parse queue and main loop are one loop the benchmark
// drives; its transport is made but never connected.
struct Receiver {
  Receiver() {
    service->createRoom("session");
    room = qel::platform::room::Room::create(link, &loop);
    receiver = HybridStreamReceiver::make(
        room, {},
        {.mainLoop = &loop,
         .parseQueue = std::shared_ptr<qel::platform::RunLoop>(&loop, [](qel::platform::RunLoop*) {}),
         .transport = {.mainLoop = &loop,
                       .pathMonitorQueue = &loop,
                       .pathSources = [] { return std::make_unique<QuietPath>(); },
                       .discovery = {}}});
    subscription = receiver->videoFrameReceived().subscribe([this](const qel::core::ReceivedVideoFrame& frame) {
      benchmark::DoNotOptimize(frame.data->data());
      ++published;
    });
  }
  ~Receiver() {
    subscription = {};
    receiver.reset();
    loop.runUntilIdle();
  }

  std::shared_ptr<qel::platform::room::LoopbackRoom> service = std::make_shared<qel::platform::room::LoopbackRoom>();
  qel::platform::room::LoopbackRoomLink link{service};
  qel::platform::ManualExecutor loop;
  std::shared_ptr<qel::platform::room::Room> room;
  std::shared_ptr<HybridStreamReceiver> receiver;
  qel::platform::Subscription subscription;
  std::size_t published = 0;
};

void BM_HybridReceiverParsePath(benchmark::State& state) {
  Receiver path;
  const auto& deliver = path.receiver->transport()->onDataReceived;
  std::uint32_t nextId = 0;
  Records next = recordsFor(nextId);
  std::size_t lost = 0;
  for (auto _ : state) {
    for (const auto& record : next.records) {
      deliver(record);
      // The parse queue keeps up with the network, a frame's worth at a time.
      if (record.front() == 0x03) path.loop.runUntilIdle();
    }
    path.loop.runUntilIdle();
    lost += next.lost;
    // A frame period each, so that nothing is ever stale.
    path.loop.advance(std::chrono::milliseconds(33) * kFramesPerGroup);
    state.PauseTiming();
    nextId += kFramesPerGroup;
    next = recordsFor(nextId);
    state.ResumeTiming();
  }
  if (path.published != state.iterations() * kFramesPerGroup) state.SkipWithError("frames were not all published");
  const auto trace = path.receiver->nativeReceiverTraceSnapshot();
  if (trace.videoFECRecoveredChunks != lost) state.SkipWithError("lost chunks were not all restored");
  countBytes(state);
}
BENCHMARK(BM_HybridReceiverParsePath)->UseRealTime()->Repetitions(kRepetitions);

// The relay receiver's reassembly of the same frames in 1,200-byte records.
void BM_RelayReassembly(benchmark::State& state) {
  const auto& clocks = qel::platform::SystemClocks::instance();
  const QUICRelayVideoReassemblyLimits limits;
  QUICRelayVideoReassemblyBuffer reassembly(limits);
  const auto timeout = qel::platform::durationFromSeconds(3.0);
  std::vector<VideoChunkPackets> prepared;
  const Stream& s = stream();
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    auto packets = VideoPacketizer::packetize(s.frames[i], static_cast<std::uint32_t>(i), i == 0, 0, 1000 * i,
                                              kChunkRecordBytes - static_cast<std::int64_t>(videoChunkHeaderSize));
    if (!packets) std::abort();
    prepared.push_back(std::move(*packets));
  }
  std::size_t completed = 0;
  for (auto _ : state) {
    std::size_t index = 0;
    auto now = clocks.monotonicNow();
    for (const auto& frame : prepared) {
      for (auto record : frame) {
        if (++index % 32 == 0) now = clocks.monotonicNow();
        auto chunk = parseRelayVideoChunk(record, limits);
        if (!chunk) std::abort();
        auto outcome = reassembly.insert(*chunk, now, timeout);
        if (outcome.frame) {
          benchmark::DoNotOptimize(outcome.frame->data.data());
          ++completed;
        }
      }
    }
  }
  if (completed != state.iterations() * kFramesPerGroup) state.SkipWithError("frames were not all completed");
  countBytes(state);
}
BENCHMARK(BM_RelayReassembly)->UseRealTime()->Repetitions(kRepetitions);

std::string named(const char* benchmark) {
  return std::string(benchmark) + "/repeats:" + std::to_string(kRepetitions) + "/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::printf(
      "stream: %zu frames (%zu bytes) in %lld-byte records, every %zuth chunk lost; allocator keeps freed "
      "memory\n",
      kFramesPerGroup, stream().totalBytes, static_cast<long long>(kChunkRecordBytes), kLossEvery);
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();
    auto ratio = [&](const char* ours) {
      return reporter.speedup(named(ours), named("BM_Memcpy")).value_or(notMeasured);
    };
    const double relay = ratio("BM_RelayReassembly");
    if (relay == relay) std::printf("relay reassembly, 1200-byte records, nothing lost: %.2f\n", relay);
    const double headline = ratio("BM_HybridReceiverParsePath");
    if (headline != headline) {
      std::printf("ratio hybrid-reassembly: not measured (a benchmark failed or was filtered out) (goal >= 0.25)\n");
      return 1;
    }
    std::printf("ratio hybrid-reassembly: %.2f (goal >= 0.25)\n", headline);
    return 0;
  });
}
