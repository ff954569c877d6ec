// The video renderer's render path per frame: plane upload and the draw
// into a drawable, timed to fence completion.
//
//   render-1080p: a 1920 × 1080 'x420' PQ frame drawn fused with the BT.2390
//                 tone map (transfer code 0) into an RGBA16F drawable;
//   render-2160p: a 3840 × 2160 'x422' HLG frame drawn fused (code 1) into a
//                 2560 × 1440 BGRA8 drawable.
//
// The reference is the frame interval of 60 frames per second, 16.67 ms;
// each line divides it by the milliseconds per frame and names the GL
// renderer. On Mesa's software renderer the figures are informational.
//
// Ends with:
//   ratio render-1080p: <16.67 ms ÷ ms per frame> (goal >= 1)
//   ratio render-2160p: <16.67 ms ÷ ms per frame> (goal >= 1)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "color/video_gamut_transform.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/media/pixel_format.hpp"

namespace {

namespace p = qel::platform;
using qel::media::GpuVideoRenderer;

std::shared_ptr<GpuVideoRenderer>& renderBenchRenderer() {
  static auto renderer = [] {
    auto made = GpuVideoRenderer::create({});
    if (!made) {
      std::fprintf(stderr, "no video renderer: no GL context\n");
      return made;
    }
    made->waitForPipelines();
    if (!made->pipelinesReady()) {
      std::fprintf(stderr, "the video renderer's programs did not build\n");
      made.reset();
    }
    return made;
  }();
  return renderer;
}

std::shared_ptr<p::PixelBuffer> renderBenchFrame(p::FourCharCode code, int width, int height) {
  auto buffer = *p::PixelBuffer::create(code, width, height);
  std::mt19937 random(7);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      auto row = buffer->row(plane, y);
      for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
        const int value = 64 + static_cast<int>((i / 2 * 800) / row.size()) + static_cast<int>(random() % 32);
        p::storeHigh10(row.data() + i, static_cast<std::uint16_t>(plane == 0 ? value : 448 + value / 8));
      }
    }
  }
  return buffer;
}

void renderBenchFrames(benchmark::State& state, const std::shared_ptr<p::PixelBuffer>& source,
                       p::PresentationPixelFormat format, qel::media::DrawableSize size, std::uint32_t code) {
  auto& renderer = renderBenchRenderer();
  if (!renderer) {
    state.SkipWithError("no video renderer");
    return;
  }
  using P = qel::core::VTColorPrimaries;
  GpuVideoRenderer::ShaderColourState colour;
  colour.presentationTransferID = code;
  colour.displayGamut = qel::color::VideoGamutTransform::matrix(P::bt2020, P::bt709);
  colour.toneMapSourcePeakNits = 1000;
  renderer->setShaderColourState(colour);
  qel::media::OffscreenVideoViewPort port(renderer->commandQueue(), size);
  port.setColorPixelFormat(format);
  auto drawable = port.nextDrawable();
  for (auto _ : state) {
    auto commandBuffer = renderer->commandQueue()->makeCommandBuffer();
    qel::media::FrameResources resources;
    const auto path = renderer->renderGpuPath(source, *drawable, 1.0, *commandBuffer, resources, std::nullopt);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    resources.finish();
    if (!path || commandBuffer->status() != p::gpu::GpuCommandBufferStatus::completed) {
      state.SkipWithError("the frame did not render");
      return;
    }
  }
}

void BM_Render1080p(benchmark::State& state) {
  static const auto source = renderBenchFrame(p::fourCC("x420"), 1920, 1080);
  renderBenchFrames(state, source, p::PresentationPixelFormat::rgba16Float, {1920, 1080}, 0);
}

void BM_Render2160p(benchmark::State& state) {
  static const auto source = renderBenchFrame(p::fourCC("x422"), 3840, 2160);
  renderBenchFrames(state, source, p::PresentationPixelFormat::bgra8Unorm, {2560, 1440}, 1);
}

BENCHMARK(BM_Render1080p)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Render2160p)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto& renderer = renderBenchRenderer();
    const std::string name = renderer ? renderer->commandQueue()->context().renderer() : "no renderer";
    qel::bench::printFrameIntervalReference();
    qel::bench::printFrameIntervalRatio(reporter, "BM_Render1080p", "render-1080p", name);
    qel::bench::printFrameIntervalRatio(reporter, "BM_Render2160p", "render-2160p", name);
  });
}
