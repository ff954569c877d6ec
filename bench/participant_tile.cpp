// A participant tile's picture road on the CPU: one 1280 × 720 '420v' camera
// picture through a RoomVideoFramePath (the sink a RoomVideoView attaches:
// latest picture kept, converted on its loop into 'BGRA' covering a 320 × 180
// tile, handed over), against a bare libswscale scale of the same picture to
// a 320 × 180 'BGRA' buffer (linked into this benchmark only). A call with
// several tiles must not spend much more than the conversion itself.
//
// Ends with:
//   ratio tile-frame: <ms of sws_scale ÷ ms of the frame path> (goal >= 0.8)
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <random>

#include "bench_support.hpp"
#include "codecs/gpu_frame_processor.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "ui/video/room_video_frame_path.hpp"

namespace {

using qel::platform::PixelBuffer;

constexpr int kWidth = 1280, kHeight = 720, kTileWidth = 320, kTileHeight = 180;

const std::shared_ptr<PixelBuffer>& cameraFrame() {
  static const auto frame = [] {
    auto buffer = *PixelBuffer::create(qel::platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth, kHeight);
    std::mt19937 random(5);
    for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
      for (auto& byte : buffer->planeBytes(plane)) byte = static_cast<std::uint8_t>(16 + random() % 220);
    }
    return buffer;
  }();
  return frame;
}

void BM_TileFramePath(benchmark::State& state) {
  qel::platform::ManualExecutor converter;
  std::shared_ptr<PixelBuffer> kept;
  auto path = qel::ui::RoomVideoFramePath::create(converter, qel::codecs::GpuFrameProcessor::shared(),
                                                  [&](auto picture) { kept = std::move(picture); });
  path->setTarget({kTileWidth, kTileHeight}, qel::ui::RoomVideoLayout::fill);
  for (auto _ : state) {
    path->onVideoFrame(cameraFrame());
    converter.runUntilIdle();
    if (!kept || kept->width() != kTileWidth) {
      state.SkipWithError("no picture kept");
      return;
    }
    benchmark::DoNotOptimize(kept->row(0, 0).data());
    kept.reset();
  }
}
BENCHMARK(BM_TileFramePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(6);

void BM_SwsScaleReference(benchmark::State& state) {
  const auto& frame = cameraFrame();
  auto output = *PixelBuffer::create(qel::platform::kCVPixelFormatType_32BGRA, kTileWidth, kTileHeight);
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kTileWidth, kTileHeight, AV_PIX_FMT_BGRA,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler) {
    state.SkipWithError("no libswscale context");
    return;
  }
  const std::uint8_t* source[4] = {frame->baseAddress(0), frame->baseAddress(1), nullptr, nullptr};
  const int sourceStrides[4] = {static_cast<int>(frame->bytesPerRow(0)), static_cast<int>(frame->bytesPerRow(1)), 0, 0};
  std::uint8_t* target[4] = {output->baseAddress(0), nullptr, nullptr, nullptr};
  const int targetStrides[4] = {static_cast<int>(output->bytesPerRow(0)), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(scaler, source, sourceStrides, 0, kHeight, target, targetStrides);
    benchmark::DoNotOptimize(output->row(0, 0).data());
  }
  sws_freeContext(scaler);
}
BENCHMARK(BM_SwsScaleReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(6);

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    qel::bench::printRatio("tile-frame", reporter.speedup("BM_TileFramePath", "BM_SwsScaleReference"), 3, ">= 0.8",
                           "a benchmark did not run");
  });
}
