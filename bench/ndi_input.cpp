// Received NDI pictures into pooled pixel buffers, against a memcpy of the
// same bytes in the same run:
//   ratio ndi-uyvy-1080p: <MB/s of the video-range UYVY conversion ÷ MB/s of
//     memcpy> (goal >= 0.8)
//   ratio ndi-input-p216-2160p: <MB/s of the P216 conversion (rounded to 10 bits)
//     ÷ MB/s of memcpy> (goal >= 0.4)
// Each conversion is the whole frame's work: checks, the pooled buffer, the
// pixels and the colour attachments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "capture/ndi/qel_ndi_video_frame_converter.hpp"

namespace {

using namespace qel;

struct Source {
  std::vector<std::uint8_t> bytes;
  platform::NDIVideoFrameV2 record;
};

Source sourceFrame(std::uint32_t fourCC, int width, int height, std::size_t bytes) {
  Source source;
  source.bytes.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) source.bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  source.record.fourCC = fourCC;
  source.record.width = width;
  source.record.height = height;
  source.record.frameRateNumerator = 50;
  source.record.frameRateDenominator = 1;
  source.record.timestamp = 1;
  source.record.timecode = 36'615'000'000;
  source.record.data = source.bytes.data();
  return source;
}

constexpr std::size_t kUYVYBytes = std::size_t{1920} * 2 * 1080;
constexpr std::size_t kP216Bytes = std::size_t{3840} * 2 * 2160 * 2;

void memcpyOf(benchmark::State& state, std::size_t bytes) {
  std::vector<std::uint8_t> source(bytes, 1);
  std::vector<std::uint8_t> destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
}

void convertRepeatedly(benchmark::State& state, const Source& source) {
  capture::QELNDIVideoFrameConverter converter;
  for (auto _ : state) {
    auto frame = converter.convertVideoFrame(source.record);
    if (!frame) {
      state.SkipWithError("the frame was not converted");
      return;
    }
    benchmark::DoNotOptimize(frame->pixelBuffer->baseAddress(0));
  }
}

void BM_MemcpyUYVY1080p(benchmark::State& state) { memcpyOf(state, kUYVYBytes); }
BENCHMARK(BM_MemcpyUYVY1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConvertUYVY1080p(benchmark::State& state) {
  convertRepeatedly(state, sourceFrame(platform::kNDIFourCCUYVY, 1920, 1080, kUYVYBytes));
}
BENCHMARK(BM_ConvertUYVY1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyP2162160p(benchmark::State& state) { memcpyOf(state, kP216Bytes); }
BENCHMARK(BM_MemcpyP2162160p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConvertP2162160p(benchmark::State& state) {
  convertRepeatedly(state, sourceFrame(platform::kNDIFourCCP216, 3840, 2160, kP216Bytes));
}
BENCHMARK(BM_ConvertP2162160p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [](const bench::RecordingReporter& reporter) {
    bench::printRatio("ndi-uyvy-1080p", reporter.speedup("BM_ConvertUYVY1080p", "BM_MemcpyUYVY1080p"), 3, ">= 0.8");
    bench::printRatio("ndi-input-p216-2160p", reporter.speedup("BM_ConvertP2162160p", "BM_MemcpyP2162160p"), 3, ">= 0.4");
  });
}
