// Packetising a 2 MB frame into 1200-byte video chunks and reassembling it,
// against a plain memcpy of the same 2 MB, measured in the same run.
//
// The headline figure is a receiver's loop: it packetises the frame, then
// feeds every chunk to a VideoPacketReassembler with the timestamp it took
// for the batch of datagrams the chunk came in (32 per batch, as a recvmmsg
// loop reads them). The same loop with a clock reading per chunk (the
// reassembler's own clock) is shown beside it: on a virtual machine's
// kvm-clock one reading costs about as much as copying 1200 bytes. The
// stage-by-stage benchmarks show where the time goes.
//
// Each figure is the best of several repetitions, the reference's too, so a
// busy machine disturbs the ratio less. The allocator is told to keep freed
// memory (as a long-running media process would): otherwise glibc hands the
// 2 MB buffers back to the kernel after every frame and the run measures
// page faults.
//
// Ends with: ratio reassembly: <ours ÷ memcpy throughput> (goal >= 0.25)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/runtime/clocks.hpp"
#include "transport/wire/video_packet_reassembler.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using qel::transport::VideoPacketizer;
using qel::transport::VideoPacketParseMode;
using qel::transport::VideoPacketReassembler;

constexpr std::size_t kFrameBytes = 2 * 1024 * 1024;
constexpr std::int64_t kChunkBytes = 1200;
constexpr std::size_t kDatagramsPerBatch = 32;
constexpr int kRepetitions = 7;

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> data(kFrameBytes);
    std::mt19937 random(7);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return data;
  }();
  return bytes;
}

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& source = frame();
  std::vector<std::uint8_t> destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  countBytes(state);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Repetitions(kRepetitions);

// One frame through packetizer and reassembler; `timestampPerBatch` false
// lets the reassembler read its clock for every chunk.
void packetizeAndReassemble(benchmark::State& state, bool timestampPerBatch) {
  VideoPacketReassembler reassembler(200, 3.0);
  const auto& clocks = qel::platform::SystemClocks::instance();
  std::uint32_t frameId = 0;
  for (auto _ : state) {
    auto chunks = VideoPacketizer::packetize(frame(), ++frameId, true, 0, 0, kChunkBytes);
    if (!chunks) {
      state.SkipWithError(chunks.error().description().c_str());
      return;
    }
    bool done = false;
    std::size_t index = 0;
    auto now = clocks.monotonicNow();
    for (auto packet : *chunks) {
      VideoPacketReassembler::Result result;
      if (timestampPerBatch) {
        if (++index % kDatagramsPerBatch == 0) now = clocks.monotonicNow();
        result = reassembler.ingest(packet, VideoPacketParseMode::withTypeByte, now);
      } else {
        result = reassembler.ingest(packet, VideoPacketParseMode::withTypeByte);
      }
      if (result && *result) {
        benchmark::DoNotOptimize((*result)->data.data());
        done = true;
      }
    }
    if (!done) {
      state.SkipWithError("frame did not complete");
      return;
    }
  }
  countBytes(state);
}

void BM_PacketizeAndReassemble(benchmark::State& state) { packetizeAndReassemble(state, true); }
BENCHMARK(BM_PacketizeAndReassemble)->UseRealTime()->Repetitions(kRepetitions);

void BM_PacketizeAndReassembleClockPerChunk(benchmark::State& state) { packetizeAndReassemble(state, false); }
BENCHMARK(BM_PacketizeAndReassembleClockPerChunk)->UseRealTime()->Repetitions(kRepetitions);

void BM_Packetize(benchmark::State& state) {
  for (auto _ : state) {
    auto chunks = VideoPacketizer::packetize(frame(), 1, true, 0, 0, kChunkBytes);
    benchmark::DoNotOptimize(chunks->bytes().data());
  }
  countBytes(state);
}
BENCHMARK(BM_Packetize)->UseRealTime();

// Reassembly alone, from packets already in separate buffers.
void reassemble(benchmark::State& state, bool shuffled) {
  auto chunks = VideoPacketizer::packetize(frame(), 1, true, 0, 0, kChunkBytes);
  std::vector<std::vector<std::uint8_t>> packets;
  for (auto packet : *chunks) packets.emplace_back(packet.begin(), packet.end());
  if (shuffled) std::shuffle(packets.begin(), packets.end(), std::mt19937(3));

  VideoPacketReassembler reassembler(200, 3.0);
  for (auto _ : state) {
    bool done = false;
    for (const auto& packet : packets) {
      auto result = reassembler.ingest(packet, VideoPacketParseMode::withTypeByte);
      if (result && *result) {
        benchmark::DoNotOptimize((*result)->data.data());
        done = true;
      }
    }
    // A shuffled list can complete the frame before its end; the rest then
    // opens the next round's frame, which the next pass completes.
    if (!done && !shuffled) {
      state.SkipWithError("frame did not complete");
      return;
    }
  }
  countBytes(state);
}

void BM_ReassembleInOrder(benchmark::State& state) { reassemble(state, false); }
BENCHMARK(BM_ReassembleInOrder)->UseRealTime();

void BM_ReassembleShuffled(benchmark::State& state) { reassemble(state, true); }
BENCHMARK(BM_ReassembleShuffled)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::printf("frame: %zu bytes in %lld-byte chunks; allocator keeps freed memory\n", kFrameBytes,
              static_cast<long long>(kChunkBytes));
  frame();  // build the frame before any timing
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();
    const double headline = reporter.speedup("BM_PacketizeAndReassemble", "BM_Memcpy").value_or(notMeasured);
    const double clockPerChunk =
        reporter.speedup("BM_PacketizeAndReassembleClockPerChunk", "BM_Memcpy").value_or(notMeasured);
    if (clockPerChunk == clockPerChunk) {
      std::printf("with the reassembler reading its clock for every chunk: %.2f\n", clockPerChunk);
    }
    if (headline != headline) {
      std::printf("ratio reassembly: not measured (a benchmark failed or was filtered out) (goal >= 0.25)\n");
      return 1;
    }
    std::printf("ratio reassembly: %.2f (goal >= 0.25)\n", headline);
    return 0;
  });
}
