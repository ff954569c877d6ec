// The output bridge's cost over the bare pack: scheduling an 'x420' picture
// as a 'v210' frame on the simulated card (frame bytes not kept) against the
// shared converter's pack of the same picture into a buffer, interleaved in
// one run so that both see the same machine. Also counts the allocations the
// bridge makes per frame once its pool is warm: the card's own calls are
// left out of the count (the simulator keeps a journal; a driver has its
// own ways), so the figure is the bridge's and the converter's.
//
// Ends with:
//   ratio decklink-bridge-schedule: <p99 schedule ÷ p99 pack, 1080p> (goal <= 1.1), then the 2160p figure and
//   the allocations per frame
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "decklink_marked_card.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_format.hpp"

namespace {

using namespace qel;
namespace dl = platform::decklink;
using Clock = std::chrono::steady_clock;
using bench::CardScope;
using bench::MarkedDevice;
using bench::noisePicture;

struct Measurement {
  std::optional<double> scheduleP99Ms, packP99Ms;
  double allocationsPerFrame = 0;
  double packAllocationsPerFrame = 0;
  int refused = 0;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `frames` frames through the bridge, each followed by the bare pack of the
// same picture; the first `warmup` are not measured.
Measurement measure(int width, int height, int frames, int warmup) {
  dl::SimulatedDeckLink sim;
  dl::SimulatedDeviceDescription card;
  card.displayName = "Bench";
  card.modes = {{dl::fourCC("Hp60"), "p60", width, height, 1000, 60000, dl::kFieldDominanceProgressive}};
  const auto index = sim.addDevice(card);
  auto bridge = capture::QELDeckLinkOutputDevice::create(
      capture::QELDeckLinkDevice(std::make_shared<MarkedDevice>(sim.device(index))));
  Measurement result;
  if (!bridge || !bridge->startPlayback(dl::fourCC("Hp60"), dl::fourCC("v210"))) return result;

  // Two pictures in turn: the bridge takes the same picture twice in a row
  // as no new frame.
  const std::shared_ptr<platform::PixelBuffer> pictures[] = {noisePicture(width, height, 1),
                                                             noisePicture(width, height, 2)};
  const std::size_t rowBytes = static_cast<std::size_t>((width + 47) / 48 * 128);
  std::vector<std::uint8_t> packed(rowBytes * static_cast<std::size_t>(height));
  auto* converter = capture::QELGpuConverter::sharedConverter();

  std::vector<double> scheduleMs, packMs;
  std::uint64_t measuredAllocations = 0;
  std::uint64_t packAllocations = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const auto& picture = pictures[frame % 2];
    const std::uint64_t before = bench::allocations.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    const auto scheduled = bridge->scheduleVideoFrame(picture, platform::MediaTime(frame * 1000, 60000));
    (void)bridge->startScheduledPlaybackIfReady();
    const double ms = millisecondsSince(start);
    const std::uint64_t made = bench::allocations.load(std::memory_order_relaxed) - before;
    if (!scheduled) ++result.refused;

    const std::uint64_t beforePack = bench::allocations.load(std::memory_order_relaxed);
    const auto packStart = Clock::now();
    converter->packBiplanarToV210(*picture, packed, rowBytes, false);
    const double packed_ms = millisecondsSince(packStart);
    const std::uint64_t packMade = bench::allocations.load(std::memory_order_relaxed) - beforePack;

    if (frame >= warmup) {
      scheduleMs.push_back(ms);
      packMs.push_back(packed_ms);
      measuredAllocations += made;
      packAllocations += packMade;
    }
    // One frame of the card's clock per frame scheduled: three stay queued.
    {
      const CardScope card;
      sim.advance(1000, 60000);
      if (frame % 64 == 0) sim.clearJournal();
    }
  }
  bridge->stopPlayback();
  result.scheduleP99Ms = bench::percentile(scheduleMs, 0.99);
  result.packP99Ms = bench::percentile(packMs, 0.99);
  const double measured = static_cast<double>(std::max<std::size_t>(1, scheduleMs.size()));
  result.allocationsPerFrame = static_cast<double>(measuredAllocations) / measured;
  result.packAllocationsPerFrame = static_cast<double>(packAllocations) / measured;
  return result;
}

}  // namespace

int main() {
  const Measurement hd = measure(1920, 1080, 400, 40);
  const Measurement uhd = measure(3840, 2160, 150, 20);
  const auto ratio = [](const Measurement& m) -> std::optional<double> {
    if (!m.scheduleP99Ms || !m.packP99Ms || *m.packP99Ms <= 0) return std::nullopt;
    return *m.scheduleP99Ms / *m.packP99Ms;
  };
  std::printf("1080p: schedule p99 %.3f ms, bare pack p99 %.3f ms, %d refused\n", hd.scheduleP99Ms.value_or(0),
              hd.packP99Ms.value_or(0), hd.refused);
  std::printf("2160p: schedule p99 %.3f ms, bare pack p99 %.3f ms, %d refused\n", uhd.scheduleP99Ms.value_or(0),
              uhd.packP99Ms.value_or(0), uhd.refused);
  const auto hdRatio = ratio(hd);
  const auto uhdRatio = ratio(uhd);
  if (!hdRatio) {
    std::printf("ratio decklink-bridge-schedule: not measured (the bridge did not start) (goal <= 1.1)\n");
    return 1;
  }
  std::printf(
      "ratio decklink-bridge-schedule: %.3f (goal <= 1.1); 2160p %.3f; allocations per frame once warm: "
      "%.2f at 1080p, %.2f at 2160p (the bare pack alone: %.2f and %.2f)\n",
      *hdRatio, uhdRatio.value_or(0), hd.allocationsPerFrame, uhd.allocationsPerFrame, hd.packAllocationsPerFrame,
      uhd.packAllocationsPerFrame);
  return 0;
}
