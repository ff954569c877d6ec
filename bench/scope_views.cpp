// The CIE colour field's render (clipped to the spectral locus by a scanline
// fill) against a bare loop that fills the same 512 × 576 pixels with the
// display colour and no clip: the clip must add little, since the render
// runs once per width, off the interface thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/scopes/cie_colour_field.hpp"
#include "bench_support.hpp"
#include "color/scopes/video_scope_cie.hpp"

namespace {

constexpr int kFieldWidth = 512;

void BM_BareFieldLoop(benchmark::State& state) {
  const int width = kFieldWidth;
  const int height = qel::app::CIEColourField::heightFor(width);
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (auto _ : state) {
    for (int row = 0; row < height; ++row) {
      const double y = (1 - (row + 0.5) / height) * 0.9;
      std::uint8_t* line = pixels.data() + std::size_t(row) * width * 4;
      for (int column = 0; column < width; ++column) {
        const auto rgb = qel::color::VideoScopeCIE::displayColor((column + 0.5) * 0.8 / width, y);
        std::uint8_t* pixel = line + 4 * column;
        pixel[0] = std::uint8_t(std::floor(102 * rgb[0] + 0.5));
        pixel[1] = std::uint8_t(std::floor(102 * rgb[1] + 0.5));
        pixel[2] = std::uint8_t(std::floor(102 * rgb[2] + 0.5));
        pixel[3] = 255;
      }
    }
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareFieldLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_RenderField(benchmark::State& state) {
  for (auto _ : state) {
    auto image = qel::app::CIEColourField::render(kFieldWidth);
    if (!image) {
      state.SkipWithError("the render yielded no image");
      return;
    }
    benchmark::DoNotOptimize(image->bytes().data());
  }
}
BENCHMARK(BM_RenderField)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  static const char* const names[] = {"BM_BareFieldLoop", "BM_RenderField"};
  return qel::bench::runBenchmarks(
      argc, argv, names, "ratio cie-field-512: not measured (a benchmark failed or was filtered out) (goal >= 0.8)",
      [](const std::array<double, 2>& seconds) {
        const double bareMs = seconds[0] * 1000;
        const double renderMs = seconds[1] * 1000;
        std::printf("ratio cie-field-512: %.2f (goal >= 0.8), render(512) %.2f ms, bare loop %.2f ms\n",
                    bareMs / renderMs, renderMs, bareMs);
      });
}
