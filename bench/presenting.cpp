// The arrival presenter's latency: from submit() of a decoded frame to its
// picture in the presented drawable of an off-screen view.
//
//   arrival-1080p: 1920 × 1080 'x420' PQ frames of the test pattern,
//                  submitted at 60 frames per second while the view has
//                  handed its surface to the arrival presenter (which runs
//                  on its own serial queue, as in the player).
//
// A frame's latency runs from the submit call to the later of the
// drawable's presented handler and the end of the frame's GPU work (the
// GL queue drained after the present): only then does the drawable hold
// the picture. Frames the presenter declines are counted and left out.
//
// The reference is the frame interval of 60 frames per second, 16.67 ms,
// held against the 99th percentile; the line names the GL renderer and
// gives the median beside it. On Mesa's software renderer the figures are
// informational.
//
// Ends with:
//   ratio arrival-1080p: <16.67 ms ÷ p99 submit-to-present> (goal >= 1)
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "support/pattern_frames.hpp"

namespace {

namespace p = qel::platform;
using qel::media::GpuVideoRenderer;
using qel::media::OffscreenVideoViewPort;
using Clock = std::chrono::steady_clock;

struct PresentingBench {
  std::shared_ptr<GpuVideoRenderer> renderer;
  std::shared_ptr<OffscreenVideoViewPort> port;
  std::vector<std::shared_ptr<p::PixelBuffer>> frames;
  std::vector<double> latenciesMs;
  std::uint64_t declined = 0;
};

PresentingBench& presentingBench() {
  static PresentingBench bench = [] {
    PresentingBench made;
    made.renderer = GpuVideoRenderer::create({});
    if (!made.renderer) {
      std::fprintf(stderr, "no video renderer: no GL context\n");
      return made;
    }
    made.renderer->waitForPipelines();
    if (!made.renderer->pipelinesReady()) {
      std::fprintf(stderr, "the video renderer's programs did not build\n");
      made.renderer.reset();
      return made;
    }
    const qel::test_support::PatternFrameSpec spec{
        .width = 1920, .height = 1080, .tenBit = true, .colour = qel::test_support::PatternColour::pq, .rate = 60};
    for (std::uint32_t i = 0; i < 8; ++i) made.frames.push_back(qel::test_support::makePatternFrame(spec, i));
    made.port =
        std::make_shared<OffscreenVideoViewPort>(made.renderer->commandQueue(), qel::media::DrawableSize{1920, 1080});
    // The view's first draw configures the surface for the stream; from then
    // on the arrival presenter may present on it.
    made.renderer->submit(made.frames[0]);
    made.renderer->render(*made.port);
    made.renderer->commandQueue()->sync([] {});
    made.renderer->beginArrivalPresentation(made.port);
    return made;
  }();
  return bench;
}

void BM_ArrivalPresent1080p(benchmark::State& state) {
  auto& bench = presentingBench();
  if (!bench.renderer) {
    state.SkipWithError("no video renderer");
    return;
  }
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(qel::bench::kFrameIntervalMs60));
  auto next = Clock::now();
  std::size_t index = 1;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += interval;

    // Shared with the callback: a presented handler may run after the wait
    // gave up.
    struct Presented {
      std::mutex mutex;
      std::condition_variable signal;
      bool done = false;
    };
    auto presented = std::make_shared<Presented>();
    const auto declinedBefore = bench.renderer->arrivalDeclinedCount();
    const auto submitted = Clock::now();
    bench.renderer->submit(bench.frames[index++ % bench.frames.size()], false, std::nullopt, std::nullopt, std::nullopt,
                           0, 0, std::nullopt, [presented](double) {
                             std::lock_guard lock(presented->mutex);
                             presented->done = true;
                             presented->signal.notify_all();
                           });
    std::unique_lock lock(presented->mutex);
    const bool shown = presented->signal.wait_for(lock, std::chrono::seconds(1), [&] { return presented->done; });
    lock.unlock();
    // The GL queue runs committed work in order: once this returns, the
    // presented drawable holds the picture.
    bench.renderer->commandQueue()->sync([] {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - submitted).count();
    if (!shown || bench.renderer->arrivalDeclinedCount() != declinedBefore) {
      ++bench.declined;
      state.SetIterationTime(ms / 1000.0);
      continue;
    }
    bench.latenciesMs.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    // A frame that took longer than its interval pushes the next submit to
    // the next refresh, as a late tick would.
    while (next < Clock::now()) next += interval;
  }
}

// Two seconds of frames: on the software renderer a frame takes about
// 300 ms to present on two cores, and the program ends within a minute
// there too.
BENCHMARK(BM_ArrivalPresent1080p)->Unit(benchmark::kMillisecond)->Iterations(120)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter&) {
    auto& bench = presentingBench();
    const std::string name = bench.renderer ? bench.renderer->commandQueue()->context().renderer() : "no renderer";
    qel::bench::printFrameIntervalReference();
    if (bench.declined > 0)
      std::printf("frames declined by the arrival presenter: %llu\n", static_cast<unsigned long long>(bench.declined));
    qel::bench::printFrameIntervalLatencyRatio("arrival-1080p", bench.latenciesMs, name);
    if (bench.renderer) bench.renderer->endArrivalPresentation(bench.port);
  });
}
