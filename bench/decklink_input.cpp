// The DeckLink input's RGB conversions: the BT.601 CPU path ('r210' to
// 'x444') at 1080p against libswscale converting the same pixels, unpacked
// to planar GBRP10 beforehand, to YUV444P10; and the GPU converter's 'r210'
// path at 2160p (upload, kernel and read-back) against its CPU back end.
//
// Ends with:
//   ratio r210-to-x444-cpu-1080p: <ms per frame of ours ÷ ms of libswscale> (goal <= 1.5)
//   ratio r210-to-x444-gpu-2160p: <ms per frame on the GL back end ÷ ms on the CPU back end> (goal <= 1 on a
//                                 hardware GPU), with the renderer; on a software renderer the figure is recorded
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench_support.hpp"
#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/rec601_rgb_converter.hpp"

namespace {

namespace p = qel::platform;
using qel::capture::QELGpuConverter;

// Random 10-bit RGB at the cards' levels (64 to 940).
std::shared_ptr<p::PixelBuffer> r210Picture(int width, int height) {
  auto picture = *p::PixelBuffer::create(p::kCVPixelFormatType_30RGB, width, height);
  std::mt19937 random(11);
  auto level = [&] { return static_cast<std::uint16_t>(64 + random() % 877); };
  for (int y = 0; y < height; ++y) {
    auto row = picture->row(0, y);
    for (int x = 0; x < width; ++x) {
      p::packR210({level(), level(), level()}, std::span<std::uint8_t, 4>(row.data() + 4 * x, 4));
    }
  }
  return std::shared_ptr<p::PixelBuffer>(std::move(picture));
}

const std::shared_ptr<p::PixelBuffer>& picture1080() {
  static const auto picture = r210Picture(1920, 1080);
  return picture;
}

void BM_OurRec601(benchmark::State& state) {
  const auto& source = *picture1080();
  auto output = *p::PixelBuffer::create(p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 1920, 1080);
  for (auto _ : state) {
    if (!qel::capture::Rec601RgbConverter::convert(source, *output)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(output->baseAddress(0));
  }
}

// The same pixels as planar GBRP10 (unpacked before timing), to YUV444P10
// with the BT.601 matrix at video range.
void BM_SwsGbrp10ToYuv444p10(benchmark::State& state) {
  constexpr int width = 1920, height = 1080;
  const auto& source = *picture1080();
  std::vector<std::uint16_t> g(width * height), b(width * height), r(width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto pixel = p::unpackR210(std::span<const std::uint8_t, 4>(source.row(0, y).data() + 4 * x, 4));
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      r[i] = pixel.red, g[i] = pixel.green, b[i] = pixel.blue;
    }
  }
  std::vector<std::uint16_t> yp(width * height), up(width * height), vp(width * height);
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_GBRP10LE, width, height, AV_PIX_FMT_YUV444P10LE,
                                       SWS_POINT, nullptr, nullptr, nullptr);
  if (!context) {
    state.SkipWithError("no swscale context");
    return;
  }
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(context, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* in[4] = {reinterpret_cast<const std::uint8_t*>(g.data()),
                               reinterpret_cast<const std::uint8_t*>(b.data()),
                               reinterpret_cast<const std::uint8_t*>(r.data()), nullptr};
  const int inStride[4] = {2 * width, 2 * width, 2 * width, 0};
  std::uint8_t* out[4] = {reinterpret_cast<std::uint8_t*>(yp.data()), reinterpret_cast<std::uint8_t*>(up.data()),
                          reinterpret_cast<std::uint8_t*>(vp.data()), nullptr};
  const int outStride[4] = {2 * width, 2 * width, 2 * width, 0};
  for (auto _ : state) {
    sws_scale(context, in, inStride, 0, height, out, outStride);
    benchmark::DoNotOptimize(yp.data());
  }
  sws_freeContext(context);
}

BENCHMARK(BM_OurRec601)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwsGbrp10ToYuv444p10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mean milliseconds per 2160p 'r210' conversion, after one warm-up call.
std::optional<double> conversionMs(QELGpuConverter& converter, int frames) {
  static const auto source = r210Picture(3840, 2160);
  if (!converter.convertRGB10ToYUV444(*source, false, false)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    if (!converter.convertRGB10ToYUV444(*source, false, false)) return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

void printGpuRatio() {
  auto backend = qel::capture::GlConverterBackend::create({});
  if (!backend) {
    qel::bench::printRatio("r210-to-x444-gpu-2160p", std::nullopt, 3, "<= 1 on a hardware GPU", "no GL compute back end");
    return;
  }
  const std::string renderer = (*backend)->renderer();
  const bool software = qel::capture::GlConverterBackend::isSoftwareRenderer(renderer);
  const auto gpu = QELGpuConverter::create(std::move(*backend));
  const auto cpu = QELGpuConverter::create(std::make_unique<qel::capture::CpuConverterBackend>());
  const auto gpuMs = conversionMs(*gpu, software ? 10 : 60);
  const auto cpuMs = conversionMs(*cpu, 30);
  if (!gpuMs || !cpuMs || *cpuMs <= 0) {
    qel::bench::printRatio("r210-to-x444-gpu-2160p", std::nullopt, 3, "<= 1 on a hardware GPU", "a conversion failed");
    return;
  }
  std::printf("ratio r210-to-x444-gpu-2160p: %.3f (goal <= 1 on a hardware GPU) on %s%s, GPU %.2f ms, CPU %.2f ms\n",
              *gpuMs / *cpuMs, renderer.c_str(), software ? " (a software renderer: recorded only)" : "", *gpuMs,
              *cpuMs);
}

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto ours = reporter.seconds("BM_OurRec601/real_time");
    const auto reference = reporter.seconds("BM_SwsGbrp10ToYuv444p10/real_time");
    qel::bench::printRatio("r210-to-x444-cpu-1080p",
                           ours && reference ? std::optional(*ours / *reference) : std::nullopt, 3, "<= 1.5");
    printGpuRatio();
  });
}
