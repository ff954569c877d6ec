// The managed colour processor end to end, as the sending side uses it:
// upload, the GLSL kernels (timed to fence completion), read-back and the
// quantisation to the target Y'CbCr format, per frame.
//
//   managed-1080p: a 1920 × 1080 'x420' PQ frame to a BT.709 'x422'
//                  configuration graded with a 33-point LUT (tone mapping,
//                  grade, same size: one manage_colour pass);
//   managed-2160p: a 3840 × 2160 'x422' HLG frame to a 1920 × 1080 'x420'
//                  BT.709 configuration (linearize, separable reduction for
//                  the frame and its chroma frame).
//
// The reference is the frame interval of 60 frames per second, 16.67 ms;
// each line divides it by the milliseconds per frame and names the GL
// renderer. On Mesa's software renderer the figures are informational.
//
// Ends with:
//   ratio managed-1080p: <16.67 ms ÷ ms per frame> (goal >= 1)
//   ratio managed-2160p: <16.67 ms ÷ ms per frame> (goal >= 1)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "color/video_color_signal.hpp"
#include "media/managed_video_frame_processor.hpp"

namespace {

namespace p = qel::platform;
using qel::core::VideoColorContract;
using qel::media::ManagedVideoFrameProcessor;
using qel::media::PixelBufferRef;

std::shared_ptr<ManagedVideoFrameProcessor>& benchProcessor() {
  static auto processor = [] {
    auto made = ManagedVideoFrameProcessor::create({});
    if (!made) std::fprintf(stderr, "no managed colour processor: %s\n", made.error().description().c_str());
    return made ? *made : nullptr;
  }();
  return processor;
}

PixelBufferRef benchFrame(p::FourCharCode code, int width, int height, const VideoColorContract& contract) {
  auto buffer = *p::PixelBuffer::create(code, width, height);
  std::mt19937 random(5);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      auto row = buffer->row(plane, y);
      for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
        // Smooth picture with noise, in the 10-bit high bits.
        const int value =
            std::clamp(64 + static_cast<int>((i / 2 * 800) / row.size()) + static_cast<int>(random() % 32), 64, 940);
        p::storeHigh10(row.data() + i, static_cast<std::uint16_t>(plane == 0 ? value : 448 + value / 8));
      }
    }
  }
  qel::color::VideoColorSignal::attach(contract, *buffer);
  return buffer;
}

qel::color::CubeLUT benchLut() {
  qel::color::CubeLUT lut;
  lut.size = 33;
  std::vector<float> samples;
  samples.reserve(4 * 33 * 33 * 33);
  for (int b = 0; b < 33; ++b) {
    for (int g = 0; g < 33; ++g) {
      for (int r = 0; r < 33; ++r) {
        samples.insert(samples.end(), {std::pow(r / 32.0f, 0.9f), g / 32.0f, std::sqrt(b / 32.0f), 1.0f});
      }
    }
  }
  lut.data = qel::color::CubeLUTSamples(std::move(samples));
  return lut;
}

qel::core::VideoEncoderConfig benchConfig(int width, int height, qel::core::ChromaSubsampling chroma) {
  qel::core::VideoEncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitDepth = qel::core::BitDepth::bit10;
  config.chromaSubsampling = chroma;
  return config;
}

void runFrames(benchmark::State& state, const PixelBufferRef& source, const qel::core::VideoEncoderConfig& config,
               const qel::color::VideoProcessingSettings& settings) {
  auto& processor = benchProcessor();
  if (!processor) {
    state.SkipWithError("no GL context");
    return;
  }
  for (auto _ : state) {
    auto result = processor->processFrame(source, config, settings);
    if (!result) {
      state.SkipWithError(result.error().description().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->get());
  }
}

void BM_Managed1080p(benchmark::State& state) {
  static const auto source = benchFrame(p::fourCC("x420"), 1920, 1080,
                                        {qel::core::VTColorPrimaries::bt2020, qel::core::VTTransferFunction::pq,
                                         qel::core::VTMatrixCoefficients::bt2020nc, qel::core::SignalRange::video});
  qel::color::VideoProcessingSettings settings;
  settings.lut = benchLut();
  settings.gradingScope = qel::color::VideoGradingScope::streamAndPreview;
  settings.hdrToSDR = qel::color::HDRToSDRPolicy::bt2390(1000.0f);
  runFrames(state, source, benchConfig(1920, 1080, qel::core::ChromaSubsampling::yuv422), settings);
}

void BM_Managed2160p(benchmark::State& state) {
  static const auto source = benchFrame(p::fourCC("x422"), 3840, 2160,
                                        {qel::core::VTColorPrimaries::bt2020, qel::core::VTTransferFunction::hlg,
                                         qel::core::VTMatrixCoefficients::bt2020nc, qel::core::SignalRange::video});
  // HLG to BT.709 SDR (tone-mapped from the 1000-nit HLG display).
  qel::color::VideoProcessingSettings settings;
  settings.hdrToSDR = qel::color::HDRToSDRPolicy::bt2390(1000.0f);
  runFrames(state, source, benchConfig(1920, 1080, qel::core::ChromaSubsampling::yuv420), settings);
}

BENCHMARK(BM_Managed1080p)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Managed2160p)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto& processor = benchProcessor();
    const std::string renderer = processor ? processor->queue().context().renderer() : "no renderer";
    qel::bench::printFrameIntervalReference();
    qel::bench::printFrameIntervalRatio(reporter, "BM_Managed1080p", "managed-1080p", renderer);
    qel::bench::printFrameIntervalRatio(reporter, "BM_Managed2160p", "managed-2160p", renderer);
  });
}
