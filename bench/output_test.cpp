// One step of the output test at 2160p59.94 on the simulated card (the
// moving overlay drawn, an 8-channel identification block rendered and
// scheduled, the frame packed to 'v210' and scheduled) against the bare
// 'v210' pack of the same pattern buffer, in the same run. The step is
// timed from the card's completion to the next frame queued.
//
// Ends with:
//   ratio test-signal-frame-2160p: <p99 of the step ÷ p99 of the bare pack> (goal <= 1.2)
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_support.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_generator.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace {

namespace dl = qel::platform::decklink;
using qel::capture::DeckLinkPixelFormat;
using qel::capture::OutputTestGenerator;
using qel::capture::QELGpuConverter;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr int kFrames = 300;
constexpr std::int64_t kMode = dl::fourCC("4k59");

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<double> stepP99() {
  dl::SimulatedDeckLink sim;
  dl::SimulatedDeviceDescription card;
  card.supportsHDRMetadata = true;
  card.maximumAudioChannels = 16;
  card.configuration[dl::fourCC("rec2")] = {0};
  card.modes = {{kMode, "2160p59.94", kWidth, kHeight, 1001, 60000, dl::kFieldDominanceProgressive}};
  const auto index = sim.addDevice(card);
  qel::platform::ManualExecutor queue;
  qel::capture::OutputTestGeneratorSeams seams;
  seams.queue = &queue;
  seams.inhibitorRequest = [](const auto&, const std::string&) { return -1; };
  auto generator = OutputTestGenerator::create({.displayMode = kMode,
                                                .width = kWidth,
                                                .height = kHeight,
                                                .frameRateNumerator = 60000,
                                                .frameRateDenominator = 1001,
                                                .pixelFormat = DeckLinkPixelFormat::yuv10,
                                                .connection = 0,
                                                .pattern = qel::capture::OutputTestPattern::rp219,
                                                .audio = qel::capture::OutputTestAudio::channelID,
                                                .audioChannels = 8,
                                                .hdr = qel::capture::OutputTestHDR::sdr,
                                                .motionOverlay = true,
                                                .embeddedTimecodeMode = qel::capture::DeckLinkEmbeddedTimecodeMode::rp188},
                                               qel::capture::QELDeckLinkDevice(sim.device(index)), seams);
  if (!generator->start()) return std::nullopt;
  std::vector<double> steps;
  for (int i = 0; i < kFrames; ++i) {
    sim.advance(1001, 60000);
    const auto start = Clock::now();
    queue.runUntilIdle();
    steps.push_back(millisecondsSince(start));
  }
  const auto statistics = generator->outputStatistics();
  generator->stop();
  if (statistics.scheduled < static_cast<std::uint64_t>(kFrames)) return std::nullopt;
  return qel::bench::percentile(steps, 0.99);
}

std::optional<double> packP99() {
  auto* converter = QELGpuConverter::sharedConverter();
  if (converter == nullptr) return std::nullopt;
  auto pattern = converter->generateTestPattern(9, kWidth, kHeight, true, false, std::int32_t{0});
  if (!pattern) return std::nullopt;
  const auto rowBytes = static_cast<std::size_t>(dl::simulatedRowBytes(dl::fourCC("v210"), kWidth));
  std::vector<std::uint8_t> destination(rowBytes * kHeight);
  std::vector<double> packs;
  for (int i = 0; i < kFrames; ++i) {
    const auto start = Clock::now();
    if (!converter->packBiplanarToV210(*pattern, destination, rowBytes)) return std::nullopt;
    packs.push_back(millisecondsSince(start));
  }
  return qel::bench::percentile(packs, 0.99);
}

}  // namespace

int main() {
  const auto step = stepP99();
  const auto pack = packP99();
  const double intervalMs = 1000.0 * 1001.0 / 60000.0;
  std::printf("2160p59.94: test-signal step p99 %.3f ms, bare v210 pack p99 %.3f ms, frame interval %.3f ms\n",
              step.value_or(0), pack.value_or(0), intervalMs);
  if (step) std::printf("share of the frame interval (step p99): %.2f\n", *step / intervalMs);
  std::optional<double> ratio;
  if (step && pack && *pack > 0) ratio = *step / *pack;
  qel::bench::printRatio("test-signal-frame-2160p", ratio, 2, "<= 1.2",
                         step ? "the bare pack failed" : "the test signal did not run");
  return ratio ? 0 : 1;
}
