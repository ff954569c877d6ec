// The scope job per measured frame: clears, the sample kernel and the five
// resolve kernels, recorded into a command buffer and timed to fence
// completion, all six kinds visible, normal detail (high detail printed
// beside). The planes are 10-bit PQ video-range pictures uploaded once,
// outside the timing:
//
//   scope-1080p: 'x420' 1920 × 1080 (R16 luma, RG16 chroma 960 × 540);
//   scope-2160p: 'x422' 3840 × 2160 (RG16 chroma 1920 × 2160).
//
// The reference of the first two is the frame interval of 60 frames per
// second, 16.67 ms: a job must fit in the frame it rides on. The third holds
// the CPU reference of the kernels (single-threaded, same run) against the
// GPU on the 2160p job. On Mesa's software renderer these figures measure
// our GLSL on the CPU's cores and are informational.
//
// Ends with:
//   ratio scope-1080p: <16.67 ms ÷ ms per job> (goal >= 1)
//   ratio scope-2160p: <16.67 ms ÷ ms per job> (goal >= 1)
//   ratio scope-vs-cpu: <CPU reference ms ÷ GPU ms per 2160p job> (goal >= 1)
//   ratio scope-readback: <memcpy of the bytes resolve reads ÷ resolve> (goal >= 0.3)
//
// The last is CPU-side and meaningful on any machine: the readback of a
// 2160p job with every kind visible and a waveform snapshot, from a
// hand-filled slot, against copying the same bytes in the same run. It runs
// up to 12 times a second on the delivery queue and must not starve it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <span>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "color/scopes/video_scope_signal.hpp"
#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "media/scopes/video_scope_reference.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/runtime/clocks.hpp"

namespace {

namespace p = qel::platform;
namespace gpu = qel::platform::gpu;
namespace media = qel::media;
namespace color = qel::color;
using color::VideoScopeKind;

// A 10-bit picture: a smooth ramp with noise, storage values in the high
// bits of 16-bit words.
struct BenchPlanes {
  std::uint32_t width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
  std::vector<std::uint16_t> luma, chroma;
};

BenchPlanes benchPlanes(std::uint32_t width, std::uint32_t height, std::uint32_t chromaWidth,
                        std::uint32_t chromaHeight) {
  BenchPlanes planes{width, height, chromaWidth, chromaHeight, {}, {}};
  std::mt19937 random(7);
  planes.luma.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto code = 64 + x * 800 / width + random() % 64;
      planes.luma[std::size_t{y} * width + x] = static_cast<std::uint16_t>(code << 6);
    }
  }
  planes.chroma.resize(std::size_t{chromaWidth} * chromaHeight * 2);
  for (std::size_t i = 0; i < planes.chroma.size(); ++i) {
    planes.chroma[i] = static_cast<std::uint16_t>((448 + random() % 128) << 6);
  }
  return planes;
}

color::VideoScopeSignal benchSignal() {
  return color::VideoScopeSignal::fromColorModel(10, qel::core::SignalRange::video, color::MatrixCoefficients::bt2020nc,
                                                 color::TransferFunction::pq, color::ColorPrimaries::rec2020);
}

color::VideoScopeSettings benchSettings(bool high) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::waveform, VideoScopeKind::parade,    VideoScopeKind::vectorscope,
                           VideoScopeKind::cie,      VideoScopeKind::histogram, VideoScopeKind::diamond};
  settings.detail = high ? color::VideoScopeDetail::high : color::VideoScopeDetail::normal;
  return settings;
}

struct Scopes {
  std::shared_ptr<gpu::GpuCommandQueue> device;
  std::shared_ptr<media::VideoScopeEngine> engine;
  std::string error;
};

Scopes& benchScopes() {
  static Scopes scopes = [] {
    Scopes made;
    auto queue = gpu::GpuCommandQueue::createWorker("qel.bench.scopes");
    if (!queue) {
      made.error = queue.error().message();
      return made;
    }
    made.device = *queue;
    made.engine = std::make_shared<media::VideoScopeEngine>(made.device, p::SystemClocks::instance());
    made.engine->prepareIfNeeded();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!made.engine->inspect().ready && !made.engine->prepareFailed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!made.engine->inspect().ready) made.error = "the scope engine did not prepare";
    return made;
  }();
  return scopes;
}

struct Uploaded {
  std::shared_ptr<gpu::GpuTexture> luma, chroma;
};

Uploaded upload(Scopes& scopes, const BenchPlanes& planes) {
  return scopes.device->sync([&] {
    Uploaded made;
    auto luma = gpu::GpuTexture::create(gpu::GpuTextureFormat::r16, planes.width, planes.height);
    auto chroma = gpu::GpuTexture::create(gpu::GpuTextureFormat::rg16, planes.chromaWidth, planes.chromaHeight);
    if (luma && chroma && luma->upload(planes.luma) && chroma->upload(planes.chroma)) {
      made.luma = std::make_shared<gpu::GpuTexture>(std::move(*luma));
      made.chroma = std::make_shared<gpu::GpuTexture>(std::move(*chroma));
    }
    return made;
  });
}

media::ScopeTextureSource sourceOf(std::shared_ptr<gpu::GpuTexture> texture) {
  return [texture]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return texture.get(); };
}

void runJobs(benchmark::State& state, const BenchPlanes& planes, bool high) {
  auto& scopes = benchScopes();
  if (!scopes.engine || !scopes.error.empty()) {
    state.SkipWithError(scopes.error.c_str());
    return;
  }
  auto textures = upload(scopes, planes);
  if (!textures.luma) {
    state.SkipWithError("the planes could not be uploaded");
    return;
  }
  const auto signal = benchSignal();
  const auto settings = benchSettings(high);
  for (auto _ : state) {
    auto buffer = scopes.device->makeCommandBuffer();
    auto job = scopes.engine->makeJob(sourceOf(textures.luma), sourceOf(textures.chroma), signal, settings, *buffer);
    if (!job) {
      state.SkipWithError("no job");
      break;
    }
    buffer->commit();
    buffer->waitUntilCompleted();
    const bool completed = buffer->status() == gpu::GpuCommandBufferStatus::completed;
    job->resolve(completed, false);
    if (!completed) {
      state.SkipWithError("the job's commands failed");
      break;
    }
  }
  scopes.device->sync([&] { textures = {}; });
}

const BenchPlanes& planes1080p() {
  static const auto planes = benchPlanes(1920, 1080, 960, 540);
  return planes;
}

const BenchPlanes& planes2160p() {
  static const auto planes = benchPlanes(3840, 2160, 1920, 2160);
  return planes;
}

void BM_Scope1080p(benchmark::State& state) { runJobs(state, planes1080p(), false); }
void BM_Scope1080pHigh(benchmark::State& state) { runJobs(state, planes1080p(), true); }
void BM_Scope2160p(benchmark::State& state) { runJobs(state, planes2160p(), false); }
void BM_Scope2160pHigh(benchmark::State& state) { runJobs(state, planes2160p(), true); }

// The kernels' CPU reference on the 2160p job: sampling and the five images.
void BM_ScopeReference2160p(benchmark::State& state) {
  const auto& planes = planes2160p();
  const auto signal = benchSignal();
  const auto settings = benchSettings(false);
  const auto layout =
      media::VideoScopeLayout::make(false, {planes.width, planes.height}, {planes.chromaWidth, planes.chromaHeight});
  const auto params = media::sampleParameters(layout, signal, settings.visibleKinds);
  const media::ScopeReferencePlane luma{planes.width, planes.height, 1, true, planes.luma};
  const media::ScopeReferencePlane chroma{planes.chromaWidth, planes.chromaHeight, 2, true, planes.chroma};
  std::vector<std::uint32_t> bins(media::kScopeBinCounters);
  std::vector<std::uint32_t> stats(media::kStatsWords);
  std::vector<std::uint32_t> pixels(256 * 768);
  for (auto _ : state) {
    for (const auto& region : media::kScopeBinRegions) {
      std::fill_n(bins.begin() + region.first, region.maxCounters, 0u);
    }
    std::ranges::fill(stats, 0u);
    media::scopeSampleReference(luma, chroma, params, bins, stats);
    for (const auto& region : media::kScopeBinRegions) {
      const auto resolve = media::resolveParameters(region.kind, layout, signal, settings.trace);
      if (resolve) media::scopeResolveReference(bins, *resolve, pixels);
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Slot memory of a 2160p PQ job with every count and pixel filled.
struct ReadbackSlot {
  media::VideoScopeLayout layout = media::VideoScopeLayout::make(false, {3840, 2160}, {1920, 2160});
  std::vector<std::uint32_t> bins = std::vector<std::uint32_t>(media::kScopeBinCounters);
  std::vector<std::uint32_t> stats = std::vector<std::uint32_t>(media::kStatsWords);
  std::map<color::VideoScopeKind, std::vector<std::uint32_t>> images;

  ReadbackSlot() {
    std::mt19937 random(7);
    for (auto& word : bins) word = random() % 64;
    for (auto& word : stats) word = random() % 4096;
    for (const auto& [kind, bytes] : media::VideoScopeEngine::kImageBytes) {
      auto& words = images[kind];
      words.resize(bytes / 4);
      for (auto& word : words) word = random();
    }
  }

  media::ScopeSlotMemory memory() const {
    media::ScopeSlotMemory memory{bins, stats, {}};
    for (const auto& [kind, words] : images) memory.images.emplace(kind, words);
    return memory;
  }

  // What resolve reads: the statistics, the waveform's columns and each
  // plot at the layout's size.
  std::vector<std::span<const std::uint32_t>> readSpans() const {
    const auto columns = static_cast<std::size_t>(layout.waveColumns);
    return {std::span{stats},
            std::span{bins}.first(columns * 1024),
            std::span{images.at(color::VideoScopeKind::waveform)}.first(columns * 256),
            std::span{images.at(color::VideoScopeKind::parade)}.first(
                3 * static_cast<std::size_t>(layout.paradeColumns) * 256),
            std::span{images.at(color::VideoScopeKind::vectorscope)},
            std::span{images.at(color::VideoScopeKind::cie)},
            std::span{images.at(color::VideoScopeKind::diamond)}};
  }
};

const ReadbackSlot& readbackSlot() {
  static const ReadbackSlot slot;
  return slot;
}

void BM_ScopeReadback2160p(benchmark::State& state) {
  const auto& slot = readbackSlot();
  auto engine = std::make_shared<media::VideoScopeEngine>(nullptr, p::SystemClocks::instance());
  engine->installSlotsForTesting(1);
  const auto signal = benchSignal();
  const auto settings = benchSettings(false);
  for (auto _ : state) {
    auto job = engine->makeJobForTesting(slot.memory(), slot.layout, signal, settings);
    auto result = job->resolve(true, true);
    benchmark::DoNotOptimize(result);
  }
}

void BM_ScopeReadbackCopy2160p(benchmark::State& state) {
  const auto spans = readbackSlot().readSpans();
  std::size_t words = 0;
  for (const auto& span : spans) words += span.size();
  std::vector<std::uint32_t> target(words);
  for (auto _ : state) {
    auto* out = target.data();
    for (const auto& span : spans) {
      std::memcpy(out, span.data(), span.size_bytes());
      out += span.size();
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_ScopeReadback2160p)->Unit(benchmark::kMillisecond)->Iterations(24)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_ScopeReadbackCopy2160p)->Unit(benchmark::kMillisecond)->Iterations(24)->Repetitions(3)->UseRealTime();

BENCHMARK(BM_Scope1080p)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Scope1080pHigh)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Scope2160p)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Scope2160pHigh)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_ScopeReference2160p)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3)->UseRealTime();

// A frame-interval line with the high-detail time beside it.
void printJobRatio(const qel::bench::RecordingReporter& reporter, const char* normal, const char* high,
                   const char* name, const std::string& renderer) {
  const auto seconds = reporter.seconds(normal);
  if (!seconds) {
    std::printf("ratio %s: not measured: no GL context (goal >= 1)\n", name);
    return;
  }
  const auto highSeconds = reporter.seconds(high);
  std::printf("ratio %s: %.3f (goal >= 1) on %s, %.2f ms per job; high detail %.2f ms (%.3f)\n", name,
              qel::bench::kFrameIntervalMs60 / (*seconds * 1000.0), renderer.c_str(), *seconds * 1000.0,
              highSeconds ? *highSeconds * 1000.0 : 0.0,
              highSeconds ? qel::bench::kFrameIntervalMs60 / (*highSeconds * 1000.0) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    auto& scopes = benchScopes();
    const std::string renderer = scopes.device ? scopes.device->context().renderer() : "no renderer";
    qel::bench::printFrameIntervalReference();
    printJobRatio(reporter, "BM_Scope1080p", "BM_Scope1080pHigh", "scope-1080p", renderer);
    printJobRatio(reporter, "BM_Scope2160p", "BM_Scope2160pHigh", "scope-2160p", renderer);
    const auto versus = reporter.speedup("BM_Scope2160p", "BM_ScopeReference2160p");
    if (versus) {
      std::printf("ratio scope-vs-cpu: %.3f (goal >= 1) on %s, CPU reference %.2f ms per job\n", *versus,
                  renderer.c_str(), *reporter.seconds("BM_ScopeReference2160p") * 1000.0);
    } else {
      qel::bench::printRatio("scope-vs-cpu", std::nullopt, 3, ">= 1", "no GL context");
    }
    qel::bench::printRatio("scope-readback", reporter.speedup("BM_ScopeReadback2160p", "BM_ScopeReadbackCopy2160p"), 3,
                           ">= 0.3", "not measured");
    // Release the GL objects with their context before the process ends.
    scopes.engine.reset();
    scopes.device.reset();
  });
}
