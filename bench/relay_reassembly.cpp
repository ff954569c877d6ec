// The relay receiver's video path from chunk records to ordered frames,
// against a plain memcpy of the same bytes measured in the same run.
//
// The stream is one group of 4K-sized frames: a 2 MiB key frame and 29
// inter frames of 768 KiB (about 400 Mbit/s at 30 frames a second), cut by
// VideoPacketizer before any timing into chunk records of 49152 bytes, the
// size the stream sender uses toward the relay (the same loop with 16384-
// and 1200-byte records is shown beside it). The headline loop is the
// receiver's: each record is parsed (parseRelayVideoChunk), inserted into
// the reassembly buffer with the monotonic time read once per batch of 32
// records, and every completed frame is delivered when it follows the last
// one or parked in the reorder buffer and drained after its predecessor.
// The relay delivers every second pair of frames swapped, so half the frames
// pass through the reorder buffer. The same loop with frames in order is
// shown beside it.
//
// The reference copies every frame into one destination of key-frame size,
// which stays in the cache; a copy into a destination per frame (as the
// reassembly writes each frame into memory of its own) is shown beside it.
//
// Each figure is the best of several repetitions, the reference's too. The
// allocator keeps freed memory (as a long-running media process would), so
// the run measures copying rather than page faults.
//
// Ends with: ratio relay-reassembly: <memcpy time ÷ ours> (goal >= 0.25)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "platform/runtime/clocks.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/receivers/relay/quic_relay_video_reorder_buffer.hpp"
#include "transport/receivers/relay/relay_frame_id_order.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using namespace qel::transport;

constexpr std::size_t kKeyFrameBytes = 2 * 1024 * 1024;
constexpr std::size_t kInterFrameBytes = 768 * 1024;
constexpr std::size_t kFramesPerGroup = 30;
// Whole chunk records, header included: the stream sender's size toward
// the relay, its size on direct paths, and a datagram's.
constexpr std::int64_t kRelayChunkBytes = 49152;
constexpr std::int64_t kDirectChunkBytes = 16384;
constexpr std::int64_t kDatagramChunkBytes = 1200;
constexpr std::size_t kRecordsPerBatch = 32;
constexpr int kRepetitions = 7;

struct Stream {
  std::vector<std::vector<std::uint8_t>> frames;  // contents, in id order
  std::size_t totalBytes = 0;
};

const Stream& stream() {
  static const Stream built = [] {
    Stream s;
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kFramesPerGroup; ++i) {
      std::vector<std::uint8_t> frame(i == 0 ? kKeyFrameBytes : kInterFrameBytes);
      for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
      s.totalBytes += frame.size();
      s.frames.push_back(std::move(frame));
    }
    return s;
  }();
  return built;
}

// One group's chunk records, frame ids from `firstId`, frames in arrival
// order (every second pair swapped when `reordered`).
std::vector<VideoChunkPackets> recordsFor(std::uint32_t firstId, bool reordered, std::int64_t chunkBytes) {
  const Stream& s = stream();
  std::vector<std::size_t> order(s.frames.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (reordered) {
    for (std::size_t i = 1; i + 1 < order.size(); i += 4) std::swap(order[i], order[i + 1]);
  }
  std::vector<VideoChunkPackets> records;
  for (std::size_t index : order) {
    auto packets = VideoPacketizer::packetize(s.frames[index], firstId + static_cast<std::uint32_t>(index), index == 0,
                                              0, 1000 * index, chunkBytes - 25);
    if (!packets) std::abort();
    records.push_back(std::move(*packets));
  }
  return records;
}

// The receiver's ordering of completed frames: deliver the next one, park
// the early ones, drain after each delivery.
class FramePath {
 public:
  std::size_t delivered = 0;

  // A new stream: ids start again.
  void restart() {
    reorder_.removeAll();
    last_.reset();
  }

  void completed(QUICRelayReassembledVideoFrame&& frame, QUICRelayVideoReorderBuffer::TimePoint now) {
    if (frame.isKeyFrame || (last_ && frame.frameId == relayFrameIdNext(*last_))) {
      deliver(frame);
      while (auto entry = reorder_.takeFrame(relayFrameIdNext(*last_))) deliver(entry->frame);
      return;
    }
    if (!reorder_.insert(std::move(frame), false, now)) std::abort();
  }

 private:
  void deliver(const QUICRelayReassembledVideoFrame& frame) {
    benchmark::DoNotOptimize(frame.data.data());
    last_ = frame.frameId;
    ++delivered;
  }

  QUICRelayVideoReorderBuffer reorder_;
  std::optional<std::uint32_t> last_;
};

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().totalBytes));
}

void BM_Memcpy(benchmark::State& state) {
  const Stream& s = stream();
  std::vector<std::uint8_t> destination(kKeyFrameBytes);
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

// The same bytes, each frame into a destination of its own (as reassembly
// writes each frame into fresh memory): shown beside the headline.
void BM_MemcpyToDistinctFrames(benchmark::State& state) {
  const Stream& s = stream();
  std::vector<std::uint8_t> destination(s.totalBytes);
  for (auto _ : state) {
    std::size_t offset = 0;
    for (const auto& frame : s.frames) {
      std::memcpy(destination.data() + offset, frame.data(), frame.size());
      offset += frame.size();
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  countBytes(state);
}
BENCHMARK(BM_MemcpyToDistinctFrames)->UseRealTime()->Repetitions(kRepetitions);

void reassembleAndReorder(benchmark::State& state, bool reordered) {
  const std::int64_t chunkBytes = state.range(0);
  const auto& clocks = qel::platform::SystemClocks::instance();
  const QUICRelayVideoReassemblyLimits limits;
  QUICRelayVideoReassemblyBuffer reassembly(limits);
  FramePath path;
  const auto timeout = qel::platform::durationFromSeconds(3.0);
  // Records for a few groups, prepared before timing; the ids go on
  // growing across groups as a live stream's do.
  constexpr std::uint32_t groups = 4;
  std::vector<std::vector<VideoChunkPackets>> prepared;
  for (std::uint32_t g = 0; g < groups; ++g) prepared.push_back(recordsFor(g * kFramesPerGroup, reordered, chunkBytes));
  std::uint32_t nextGroup = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    std::size_t index = 0;
    auto now = clocks.monotonicNow();
    for (const auto& frame : prepared[nextGroup % groups]) {
      for (auto record : frame) {
        if (++index % kRecordsPerBatch == 0) now = clocks.monotonicNow();
        auto chunk = parseRelayVideoChunk(record, limits);
        if (!chunk) {
          state.SkipWithError(chunk.error().description().c_str());
          return;
        }
        auto outcome = reassembly.insert(*chunk, now, timeout);
        if (outcome.frame) path.completed(std::move(*outcome.frame), now);
      }
    }
    ++nextGroup;
    expected += kFramesPerGroup;
    if (nextGroup % groups == 0) {
      // The prepared ids start again: a new stream, as after a reset.
      state.PauseTiming();
      reassembly.removeAll();
      path.restart();
      state.ResumeTiming();
    }
  }
  if (path.delivered != expected) state.SkipWithError("frames were not all delivered");
  countBytes(state);
}

void BM_ReassembleAndReorder(benchmark::State& state) { reassembleAndReorder(state, true); }
BENCHMARK(BM_ReassembleAndReorder)
    ->Arg(kRelayChunkBytes)
    ->Arg(kDirectChunkBytes)
    ->Arg(kDatagramChunkBytes)
    ->UseRealTime()
    ->Repetitions(kRepetitions);

void BM_ReassembleInOrder(benchmark::State& state) { reassembleAndReorder(state, false); }
BENCHMARK(BM_ReassembleInOrder)->Arg(kRelayChunkBytes)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

// The benchmark's name as the reporter keeps it, for one chunk size.
std::string named(const char* benchmark, std::int64_t chunkBytes) {
  return std::string(benchmark) + "/" + std::to_string(chunkBytes) + "/repeats:" + std::to_string(kRepetitions) +
         "/real_time";
}

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::printf("stream: %zu frames (%zu bytes); allocator keeps freed memory\n", kFramesPerGroup, stream().totalBytes);
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();
    const std::string memcpyName = "BM_Memcpy/repeats:" + std::to_string(kRepetitions) + "/real_time";
    const std::string distinctName = "BM_MemcpyToDistinctFrames/repeats:" + std::to_string(kRepetitions) + "/real_time";
    auto ratio = [&](const std::string& ours, const std::string& reference) {
      return reporter.speedup(ours, reference).value_or(notMeasured);
    };
    const double headline = ratio(named("BM_ReassembleAndReorder", kRelayChunkBytes), memcpyName);
    const struct Line {
      const char* text;
      double value;
    } lines[] = {
        {"with every frame in order", ratio(named("BM_ReassembleInOrder", kRelayChunkBytes), memcpyName)},
        {"with 16384-byte chunk records", ratio(named("BM_ReassembleAndReorder", kDirectChunkBytes), memcpyName)},
        {"with 1200-byte chunk records", ratio(named("BM_ReassembleAndReorder", kDatagramChunkBytes), memcpyName)},
        {"against a memcpy into a destination per frame",
         ratio(named("BM_ReassembleAndReorder", kRelayChunkBytes), distinctName)},
    };
    for (const Line& line : lines) {
      if (line.value == line.value) std::printf("%s: %.2f\n", line.text, line.value);
    }
    if (headline != headline) {
      std::printf("ratio relay-reassembly: not measured (a benchmark failed or was filtered out) (goal >= 0.25)\n");
      return 1;
    }
    std::printf("ratio relay-reassembly: %.2f (goal >= 0.25)\n", headline);
    return 0;
  });
}
