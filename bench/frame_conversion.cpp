// Converting 1080p frames as the sending and playout paths do: 'x422' to
// 'x420' and 'BGRA' to '420v', at one size.
//
// The CPU figure is the frame processor's CPU backend on one core (the path
// that does the work on machines without a hardware GPU); the GL figure is
// the same two conversions through GL compute, with the planes uploaded and
// read back (GL has no zero-copy access to our buffers). On Mesa's software
// renderer the GL figure is recorded, not judged: the goal is for hardware.
// A memcpy of the same bytes is measured in the same run as the reference.
//
// Ends with:
//   ratio convert-1080p-cpu-ms: <ms for both conversions> (goal < 4)
//   ratio convert-1080p-gl-ms: <ms for both, with upload and read-back> (goal < 16.7 on a hardware GPU)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "codecs/frame_conversion_fast_path.hpp"
#include "codecs/gpu_frame_processor.hpp"

namespace {

using qel::codecs::GpuFrameProcessor;
using qel::codecs::PixelBufferRef;
using qel::platform::fourCC;

PixelBufferRef randomFrame(qel::platform::FourCharCode code) {
  auto buffer = *qel::platform::PixelBuffer::create(code, 1920, 1080);
  std::mt19937 random(3);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (auto& byte : buffer->planeBytes(plane)) byte = static_cast<std::uint8_t>(random());
  }
  return buffer;
}

const PixelBufferRef& x422Frame() {
  static const auto frame = randomFrame(fourCC("x422"));
  return frame;
}
const PixelBufferRef& bgraFrame() {
  static const auto frame = randomFrame(fourCC("BGRA"));
  return frame;
}

std::unique_ptr<GpuFrameProcessor>& processor(GpuFrameProcessor::Backend backend) {
  static std::unique_ptr<GpuFrameProcessor> cpu, gl;
  auto& slot = backend == GpuFrameProcessor::Backend::cpu ? cpu : gl;
  if (!slot) {
    auto made = GpuFrameProcessor::create({.backend = backend, .pools = nullptr, .rgb10Copy = std::nullopt});
    if (made) slot = std::move(*made);
  }
  return slot;
}

void convertBoth(benchmark::State& state, GpuFrameProcessor::Backend backend) {
  auto& frames = processor(backend);
  if (!frames) {
    state.SkipWithError("no processor for this backend");
    return;
  }
  for (auto _ : state) {
    auto a = frames->convert(x422Frame(), fourCC("x420"));
    auto b = frames->convertRGB(bgraFrame(), fourCC("420v"), qel::core::VTMatrixCoefficients::bt709);
    if (!a || !b) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(a->row(0, 0).data());
    benchmark::DoNotOptimize(b->row(0, 0).data());
  }
}

// The two halves of the CPU figure, to show where its time goes.
void BM_CpuX422ToX420(benchmark::State& state) {
  auto& frames = processor(GpuFrameProcessor::Backend::cpu);
  for (auto _ : state) benchmark::DoNotOptimize(frames->convert(x422Frame(), fourCC("x420")));
}
void BM_CpuBgraTo420v(benchmark::State& state) {
  auto& frames = processor(GpuFrameProcessor::Backend::cpu);
  for (auto _ : state) {
    benchmark::DoNotOptimize(frames->convertRGB(bgraFrame(), fourCC("420v"), qel::core::VTMatrixCoefficients::bt709));
  }
}

// The CPU figure's loops alone, once per instruction set they are built
// for (the processor takes the best one present): shows what a machine
// without AVX2 gets.
void fastPath(benchmark::State& state, const PixelBufferRef& source, qel::codecs::ConversionParams params,
              qel::platform::FourCharCode target) {
  const auto sets = qel::codecs::supportedFastPathInstructions();
  if (static_cast<std::size_t>(state.range(0)) >= sets.size()) {
    state.SkipWithError("instruction set not present");
    return;
  }
  const auto instructions = sets[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(instructions == qel::codecs::FastPathInstructions::avx2 ? "avx2" : "baseline");
  params.width = params.outWidth = 1920;
  params.height = params.outHeight = 1080;
  auto output = *qel::platform::PixelBuffer::create(target, 1920, 1080);
  for (auto _ : state) {
    if (!qel::codecs::convertFast(params, *source, *output, instructions)) {
      state.SkipWithError("no fast path");
      return;
    }
    benchmark::DoNotOptimize(output->row(0, 0).data());
  }
}
void BM_FastPathX422ToX420(benchmark::State& state) {
  fastPath(state, x422Frame(), {.sd = 10, .sf = 0, .sh = 2, .sv = 1, .td = 10, .tf = 0, .th = 2, .tv = 2},
           fourCC("x420"));
}
void BM_FastPathBgraTo420v(benchmark::State& state) {
  fastPath(state, bgraFrame(), {.sd = 8, .sf = 1, .sh = 1, .sv = 1, .td = 8, .tf = 0, .th = 2, .tv = 2, .kind = 4},
           fourCC("420v"));
}

void BM_ConvertCpu(benchmark::State& state) { convertBoth(state, GpuFrameProcessor::Backend::cpu); }
void BM_ConvertGl(benchmark::State& state) { convertBoth(state, GpuFrameProcessor::Backend::gpu); }

// Reference: copying the bytes the two conversions read.
void BM_MemcpySources(benchmark::State& state) {
  const auto& x422 = x422Frame();
  const auto& bgra = bgraFrame();
  std::vector<std::uint8_t> out(x422->planeBytes(0).size() + x422->planeBytes(1).size() + bgra->planeBytes(0).size());
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto span : {x422->planeBytes(0), x422->planeBytes(1), bgra->planeBytes(0)}) {
      std::memcpy(out.data() + at, span.data(), span.size());
      at += span.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_MemcpySources)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CpuX422ToX420)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuBgraTo420v)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastPathX422ToX420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastPathBgraTo420v)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertCpu)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ConvertGl)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  x422Frame();
  bgraFrame();
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    const auto memcpy = reporter.seconds("BM_MemcpySources");
    if (memcpy) std::printf("reference: memcpy of the source planes %.2f ms\n", *memcpy * 1000);
    const auto& gl = processor(GpuFrameProcessor::Backend::gpu);
    const auto cpu = reporter.seconds("BM_ConvertCpu");
    const auto glSeconds = reporter.seconds("BM_ConvertGl");
    int status = 0;
    if (cpu) {
      std::printf("ratio convert-1080p-cpu-ms: %.2f (goal < 4)\n", *cpu * 1000);
    } else {
      std::printf("ratio convert-1080p-cpu-ms: not measured (goal < 4)\n");
      status = 1;
    }
    if (glSeconds) {
      std::printf("ratio convert-1080p-gl-ms: %.2f on %s (goal < 16.7 on a hardware GPU)\n", *glSeconds * 1000,
                  gl && gl->usesGpu() ? "GL" : "?");
    } else {
      std::printf("ratio convert-1080p-gl-ms: not measured: no GL context (goal < 16.7 on a hardware GPU)\n");
    }
    return status;
  });
}
