// The NDI sender's two copying paths at 2160p, into the stand-in runtime
// (frames only counted), against the plainest work of the same size:
//   ratio ndi-p216-2160p: <memcpy of the P216 frame's bytes ÷ our 'x420' →
//     P216 send> (goal >= 0.5)
//   ratio ndi-uyvy-2160p: <libswscale's unscaled NV12 → UYVY422 ÷ our
//     '420v' → UYVY send> (goal >= 1)
// and the allocations per frame of the P216 and no-copy ('2vuy') paths once
// running (0 expected; the 8-bit biplanar path allocates one picture a
// frame by design).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "bench_support.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "platform/media/pixel_buffer.hpp"

#if QEL_HAVE_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

using namespace qel;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

std::shared_ptr<platform::PixelBuffer> patternPicture(platform::FourCharCode format) {
  auto picture = *platform::PixelBuffer::create(format, kWidth, kHeight);
  for (std::size_t plane = 0; plane < picture->planeCount(); ++plane) {
    for (int y = 0; y < picture->planeHeight(plane); ++y) {
      auto row = picture->row(plane, y);
      for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint8_t>(x * 7 + std::size_t(y) * 3 + plane);
    }
  }
  return picture;
}

struct Runtime {
  std::shared_ptr<capture::QELNDISender> sender;
  std::unique_ptr<test::FakeNdiClient> fake;
};

Runtime& runtime() {
  static Runtime r = [] {
    Runtime made;
    auto& manager = capture::QELNDIManager::shared();
    manager.setCandidatesForTesting({std::string(QEL_FAKE_NDI_FOLDER) + "/libndi.so.6"});
    if (!manager.initialize()) {
      std::fprintf(stderr, "no stand-in runtime: %s\n", manager.loadError().value_or("").c_str());
      std::exit(1);
    }
    made.fake = std::make_unique<test::FakeNdiClient>(manager.libraryHandle());
    made.fake->setCapture(test::FakeNdiCapture::none);
    made.sender = capture::QELNDISender::create("Benchmark", false, false);
    if (!made.sender->start()) std::exit(1);
    return made;
  }();
  return r;
}

constexpr std::size_t kP216Bytes = 2 * std::size_t(kHeight) * 2 * std::size_t(kWidth);

void BM_MemcpyP216Bytes(benchmark::State& state) {
  std::vector<std::uint8_t> source(kP216Bytes, 1);
  std::vector<std::uint8_t> destination(kP216Bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kP216Bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyP216Bytes)->UseRealTime()->Unit(benchmark::kMillisecond);

void sendRepeatedly(benchmark::State& state, platform::FourCharCode format) {
  auto& r = runtime();
  const auto picture = patternPicture(format);
  std::int64_t frame = 0;
  for (auto _ : state) r.sender->sendVideoFrame(picture, platform::MediaTime(frame++, 60), 60, 1, std::nullopt);
}

void BM_SendP216(benchmark::State& state) { sendRepeatedly(state, platform::fourCC("x420")); }
BENCHMARK(BM_SendP216)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SendUYVY(benchmark::State& state) { sendRepeatedly(state, platform::fourCC("420v")); }
BENCHMARK(BM_SendUYVY)->UseRealTime()->Unit(benchmark::kMillisecond);

#if QEL_HAVE_SWSCALE
void BM_SwscaleNV12ToUYVY(benchmark::State& state) {
  const auto picture = patternPicture(platform::fourCC("420v"));
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight, AV_PIX_FMT_UYVY422,
                                      SWS_POINT, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(std::size_t(kWidth) * 2 * kHeight);
  const std::uint8_t* const sourcePlanes[4] = {picture->baseAddress(0), picture->baseAddress(1), nullptr, nullptr};
  const int sourceStrides[4] = {int(picture->bytesPerRow(0)), int(picture->bytesPerRow(1)), 0, 0};
  std::uint8_t* const outPlanes[4] = {out.data(), nullptr, nullptr, nullptr};
  const int outStrides[4] = {kWidth * 2, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(scaler, sourcePlanes, sourceStrides, 0, kHeight, outPlanes, outStrides);
    benchmark::ClobberMemory();
  }
  sws_freeContext(scaler);
}
BENCHMARK(BM_SwscaleNV12ToUYVY)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// Allocations per frame over 50 frames once the path has run.
double allocationsPerFrame(platform::FourCharCode format) {
  auto& r = runtime();
  const auto picture = patternPicture(format);
  for (int i = 0; i < 3; ++i) r.sender->sendVideoFrame(picture, platform::MediaTime(i, 60), 60, 1, std::nullopt);
  constexpr int kFrames = 50;
  const auto before = bench::allocations.load();
  for (int i = 0; i < kFrames; ++i) r.sender->sendVideoFrame(picture, platform::MediaTime(i, 60), 60, 1, std::nullopt);
  return double(bench::allocations.load() - before) / kFrames;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [](const bench::RecordingReporter& reporter) {
    std::printf("allocations per frame: P216 %.2f (expected 0), no-copy '2vuy' %.2f (expected 0), "
                "8-bit biplanar %.2f (one picture a frame)\n",
                allocationsPerFrame(platform::fourCC("x420")), allocationsPerFrame(platform::fourCC("2vuy")),
                allocationsPerFrame(platform::fourCC("420v")));
    bench::printRatio("ndi-p216-2160p", reporter.speedup("BM_SendP216", "BM_MemcpyP216Bytes"), 3, ">= 0.5");
    bench::printRatio("ndi-uyvy-2160p", reporter.speedup("BM_SendUYVY", "BM_SwscaleNV12ToUYVY"), 3, ">= 1",
                      "libswscale not found");
    const auto& fake = runtime().fake;
    const auto seen = fake->snapshot();
    if (seen.lifetimeViolations != 0 || seen.alternationViolations != 0) {
      std::printf("the stand-in runtime saw buffers reused too early\n");
      return 1;
    }
    return 0;
  });
}
