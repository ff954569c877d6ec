// The DeckLink output device over its bridge, on simulated cards:
//
// - its cost on the video path: scheduling a 1080p 'x420' picture as a
//   'v210' frame through the device against the bridge's own
//   scheduleVideoFrame of the same pictures on a second card, interleaved in
//   one run so that both see the same machine;
// - how long an audio block waits for the device while another thread
//   schedules 2160p59.94 PQ frames with the Rec.709 transform (the pack runs
//   inside the device's lock), against the frame interval;
// - the allocations per video frame and per audio block once warm, the
//   card's own left out (see decklink_marked_card.hpp).
//
// Ends with:
//   ratio decklink-device-schedule: <p99 device ÷ p99 bridge, 1080p> (goal <= 1.05)
//   ratio decklink-audio-wait-2160p: <p99 scheduleAudio ÷ frame interval> (goal <= 0.5)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "decklink_marked_card.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace {

using namespace qel;
namespace dl = platform::decklink;
using bench::CardScope;
using bench::MarkedDevice;
using bench::noisePicture;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMode = dl::fourCC("Hp59");
constexpr std::int64_t kDuration = 1001;
constexpr std::int64_t kTimescale = 60000;
constexpr std::int64_t kAudioFrames = 801;
constexpr std::int64_t kSourceChannels = 6;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

dl::SimulatedDeviceDescription benchCard(std::int64_t id, int width, int height) {
  dl::SimulatedDeviceDescription card;
  card.displayName = "Bench";
  card.persistentID = id;
  card.supportsHDRMetadata = true;
  card.maximumAudioChannels = 8;
  card.modes = {{kMode, "p59.94", width, height, kDuration, kTimescale, dl::kFieldDominanceProgressive}};
  return card;
}

capture::DeckLinkOutputConfig benchConfig(capture::DeckLinkOutputColorTransform transform) {
  return {.displayModeValue = kMode,
          .pixelFormat = capture::DeckLinkPixelFormat::yuv10,
          .enableAudio = true,
          .audioSampleRate = 48000,
          .audioChannelCount = kSourceChannels,
          .sourceAudioLayout = capture::AudioChannelLayoutTag::mpeg51A,
          .allowStereoFallback = false,
          .allowDiscreteAudioRouting = false,
          .enableHDRMetadata = true,
          .enableRec2020Output = true,
          .videoOutputConnection = 0,
          .colorTransform = transform,
          .embeddedTimecodeMode = capture::DeckLinkEmbeddedTimecodeMode::off};
}

std::shared_ptr<capture::DeckLinkOutputDevice> startedDevice(dl::SimulatedDeckLink& sim, std::size_t index,
                                                             capture::DeckLinkOutputColorTransform transform) {
  auto device = capture::DeckLinkOutputDevice::create(
      benchConfig(transform), capture::QELDeckLinkDevice(std::make_shared<MarkedDevice>(sim.device(index))));
  if (!device->start()) return nullptr;
  return device;
}

struct VideoMeasurement {
  std::optional<double> deviceP99Ms, bridgeP99Ms;
  double allocationsPerFrame = 0;
  double bridgeAllocationsPerFrame = 0;  // the bridge and converter alone
  int refused = 0;
};

// `frames` 1080p frames through the device on one card, each followed by the
// same picture through a bare bridge on another; the first `warmup` are not
// measured.
VideoMeasurement measureVideo(int frames, int warmup) {
  dl::SimulatedDeckLink sim;
  VideoMeasurement result;
  auto device =
      startedDevice(sim, sim.addDevice(benchCard(1, 1920, 1080)), capture::DeckLinkOutputColorTransform::passthrough);
  auto bridge = capture::QELDeckLinkOutputDevice::create(
      capture::QELDeckLinkDevice(std::make_shared<MarkedDevice>(sim.device(sim.addDevice(benchCard(2, 1920, 1080))))));
  if (!device || !bridge || !bridge->startPlayback(kMode, dl::fourCC("v210"))) return result;

  const std::shared_ptr<platform::PixelBuffer> pictures[] = {noisePicture(1920, 1080, 1), noisePicture(1920, 1080, 2)};
  std::vector<double> deviceMs, bridgeMs;
  std::uint64_t measuredAllocations = 0;
  std::uint64_t bridgeAllocations = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const auto& picture = pictures[frame % 2];
    const platform::MediaTime at(frame * kDuration, kTimescale);
    const std::uint64_t before = bench::allocations.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    const auto scheduled = device->schedule(picture, at, std::nullopt, {}, false);
    const double ms = millisecondsSince(start);
    const std::uint64_t made = bench::allocations.load(std::memory_order_relaxed) - before;
    if (!scheduled || !*scheduled) ++result.refused;

    const std::uint64_t beforeBridge = bench::allocations.load(std::memory_order_relaxed);
    const auto bridgeStart = Clock::now();
    (void)bridge->scheduleVideoFrame(picture, at);
    const double bridgeTook = millisecondsSince(bridgeStart);
    const std::uint64_t bridgeMade = bench::allocations.load(std::memory_order_relaxed) - beforeBridge;

    (void)device->startScheduledPlaybackIfReady();
    (void)bridge->startScheduledPlaybackIfReady();
    if (frame >= warmup) {
      deviceMs.push_back(ms);
      bridgeMs.push_back(bridgeTook);
      measuredAllocations += made;
      bridgeAllocations += bridgeMade;
    }
    const CardScope card;
    sim.advance(kDuration, kTimescale);
    if (frame % 64 == 0) sim.clearJournal();
  }
  device->stop();
  bridge->stopPlayback();
  result.deviceP99Ms = bench::percentile(deviceMs, 0.99);
  result.bridgeP99Ms = bench::percentile(bridgeMs, 0.99);
  const double measured = static_cast<double>(std::max<std::size_t>(1, deviceMs.size()));
  result.allocationsPerFrame = static_cast<double>(measuredAllocations) / measured;
  result.bridgeAllocationsPerFrame = static_cast<double>(bridgeAllocations) / measured;
  return result;
}

struct AudioMeasurement {
  std::optional<double> waitP99Ms, waitP50Ms, videoP99Ms;
  double allocationsPerBlock = 0;
  int videoFrames = 0;
};

// A 5.1 block mixed to the card's 8 channels every 4 ms, while a second
// thread schedules 2160p PQ frames with the transform at 59.94 frames/s.
AudioMeasurement measureAudioWait(int blocks) {
  dl::SimulatedDeckLink sim;
  AudioMeasurement result;
  auto device =
      startedDevice(sim, sim.addDevice(benchCard(3, 3840, 2160)), capture::DeckLinkOutputColorTransform::rec709);
  if (!device) return result;
  std::vector<float> samples(static_cast<std::size_t>(kAudioFrames * kSourceChannels), 0.25F);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                            samples.size() * sizeof(float));
  std::int64_t streamTime = 0;
  const auto scheduleBlock = [&] {
    const auto written = device->scheduleAudio(bytes, kAudioFrames, streamTime, 48000, kSourceChannels,
                                               capture::AudioChannelLayoutTag::mpeg51A);
    streamTime += kAudioFrames;
    return written.has_value();
  };

  // Warm, then the allocations of a block with nothing else running.
  for (int i = 0; i < 8; ++i) scheduleBlock();
  const std::uint64_t before = bench::allocations.load(std::memory_order_relaxed);
  constexpr int kCounted = 64;
  for (int i = 0; i < kCounted; ++i) scheduleBlock();
  result.allocationsPerBlock = static_cast<double>(bench::allocations.load(std::memory_order_relaxed) - before) / kCounted;

  const auto pq = capture::OutputHDRMetadata::testSignal(capture::OutputHDRMetadata::kPQ);
  const capture::DeckLinkOutputFrameColor color{true, pq};
  const std::shared_ptr<platform::PixelBuffer> pictures[] = {noisePicture(3840, 2160, 3), noisePicture(3840, 2160, 4)};
  std::atomic<bool> done = false;
  std::atomic<int> videoFrames = 0;
  std::vector<double> videoMs;  // the video thread's alone until it is joined
  // Frames at the programme's rate, as the pipeline hands them over.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(kDuration) / kTimescale));
  std::thread video([&] {
    auto due = Clock::now();
    for (int frame = 0; !done.load(std::memory_order_relaxed); ++frame) {
      std::this_thread::sleep_until(due);
      due += interval;
      const auto start = Clock::now();
      (void)device->schedule(pictures[frame % 2], platform::MediaTime::invalid(), std::nullopt, color, true);
      videoMs.push_back(millisecondsSince(start));
      videoFrames.fetch_add(1, std::memory_order_relaxed);
      const CardScope card;
      sim.advance(kDuration, kTimescale);
      if (frame % 64 == 0) sim.clearJournal();
    }
  });
  std::vector<double> waits;
  for (int i = 0; i < blocks; ++i) {
    const auto start = Clock::now();
    scheduleBlock();
    waits.push_back(millisecondsSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  done = true;
  video.join();
  device->stop();
  result.waitP99Ms = bench::percentile(waits, 0.99);
  result.waitP50Ms = bench::percentile(waits, 0.5);
  result.videoP99Ms = bench::percentile(videoMs, 0.99);
  result.videoFrames = videoFrames.load();
  return result;
}

}  // namespace

int main() {
  const VideoMeasurement video = measureVideo(400, 40);
  const AudioMeasurement audio = measureAudioWait(500);
  const double frameIntervalMs = 1000.0 * kDuration / kTimescale;
  std::printf("1080p: device schedule p99 %.3f ms, bridge schedule p99 %.3f ms, %d refused\n",
              video.deviceP99Ms.value_or(0), video.bridgeP99Ms.value_or(0), video.refused);
  std::printf(
      "2160p PQ with the transform: scheduleAudio p50 %.3f ms, p99 %.3f ms beside %d frames (their schedule p99 "
      "%.3f ms), frame interval %.3f ms\n",
      audio.waitP50Ms.value_or(0), audio.waitP99Ms.value_or(0), audio.videoFrames, audio.videoP99Ms.value_or(0),
      frameIntervalMs);
  if (!video.deviceP99Ms || !video.bridgeP99Ms || *video.bridgeP99Ms <= 0 || !audio.waitP99Ms) {
    std::printf("ratio decklink-device-schedule: not measured (an output did not start) (goal <= 1.05)\n");
    return 1;
  }
  std::printf(
      "ratio decklink-device-schedule: %.3f (goal <= 1.05); allocations per frame once warm: %.2f, of which the "
      "device's own: %.2f (the rest are the bridge's and converter's)\n",
      *video.deviceP99Ms / *video.bridgeP99Ms, video.allocationsPerFrame,
      video.allocationsPerFrame - video.bridgeAllocationsPerFrame);
  std::printf("ratio decklink-audio-wait-2160p: %.3f (goal <= 0.5); allocations per audio block once warm: %.2f\n",
              *audio.waitP99Ms / frameIntervalMs, audio.allocationsPerBlock);
  return 0;
}
