// Loading a 65-point .cube file (274,625 rows): our parser against
// OpenColorIO's own .cube reader on the same file.
//
// OpenColorIO is timed through the path a colour pipeline uses, a
// FileTransform handed to Config::getProcessor. Its file cache and the
// config's processor cache are cleared or off, so every iteration reads and
// parses the file again, as ours does.
//
// Ends with: ratio cube: <our files per second ÷ theirs> (goal >= 1)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "color/cube_lut_parser.hpp"

#ifdef QEL_HAVE_OPENCOLORIO
#include <OpenColorIO/OpenColorIO.h>
namespace OCIO = OCIO_NAMESPACE;
#endif

namespace {

constexpr int kCubeSize = 65;

// A graded-looking table: identity plus a gentle, deterministic twist, with
// six decimals as grading tools write them.
std::filesystem::path writeCubeFile(const std::filesystem::path& folder) {
  const auto path = folder / "look_65.cube";
  std::string text =
      "# generated for the cube_load benchmark\nTITLE \"Benchmark look\"\nLUT_3D_SIZE 65\n"
      "DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n\n";
  std::uint32_t noise = 12345;
  for (int b = 0; b < kCubeSize; ++b) {
    for (int g = 0; g < kCubeSize; ++g) {
      for (int r = 0; r < kCubeSize; ++r) {
        noise = noise * 1664525u + 1013904223u;
        const double wobble = static_cast<double>(noise >> 8) / 16777216.0 * 0.002;
        const double step = 1.0 / (kCubeSize - 1);
        text += fmt::format("{:.6f} {:.6f} {:.6f}\n", r * step * 0.98 + wobble, g * step * 0.97 + 0.01,
                            b * step * 0.99 + wobble * 0.5);
      }
    }
  }
  std::ofstream{path, std::ios::binary} << text;
  return path;
}

std::filesystem::path gCubePath;

void BM_OurCubeLoader(benchmark::State& state) {
  for (auto _ : state) {
    auto lut = qel::color::CubeLUTParser::parseFile(gCubePath);
    if (!lut) {
      state.SkipWithError(lut.error().description().c_str());
      return;
    }
    benchmark::DoNotOptimize(lut->data.data());
  }
}
BENCHMARK(BM_OurCubeLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QEL_HAVE_OPENCOLORIO
void BM_OpenColorIOCubeLoader(benchmark::State& state) {
  const auto config = OCIO::Config::CreateRaw()->createEditableCopy();
  config->setProcessorCacheFlags(OCIO::PROCESSOR_CACHE_OFF);
  const auto transform = OCIO::FileTransform::Create();
  transform->setSrc(gCubePath.c_str());
  transform->setInterpolation(OCIO::INTERP_LINEAR);
  for (auto _ : state) {
    OCIO::ClearAllCaches();
    try {
      auto processor = config->getProcessor(transform);
      benchmark::DoNotOptimize(processor.get());
    } catch (const OCIO::Exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
}
BENCHMARK(BM_OpenColorIOCubeLoader)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-cube-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const std::filesystem::path folder{pattern};
  gCubePath = writeCubeFile(folder);
  std::printf("cube file: %s (%ju bytes, %d points per edge)\n", gCubePath.c_str(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(gCubePath)), kCubeSize);

  return qel::bench::runBenchmarks(argc, argv, [&]([[maybe_unused]] const qel::bench::RecordingReporter& reporter) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

#ifdef QEL_HAVE_OPENCOLORIO
    // Files per second, ours over theirs, is their time over ours.
    const auto ratio = reporter.speedup("BM_OurCubeLoader", "BM_OpenColorIOCubeLoader");
    if (!ratio) {
      std::printf("ratio cube: not measured (a benchmark failed or was filtered out) (goal >= 1)\n");
      return 1;
    }
    std::printf("ratio cube: %.2f (goal >= 1)\n", *ratio);
#else
    std::printf("ratio cube: reference missing (OpenColorIO was not found when this was built) (goal >= 1)\n");
#endif
    return 0;
  });
}
