// The audio player's work per output buffer, 16 channels at 48 kHz, with the
// clock follower stretching every buffer, against the buffer's own duration
// (21.33 ms): what share of real time the scheduling takes. Beside it, a bare
// copy of the same samples into and out of a ring, the floor of that work.
//
// One iteration of the player is one buffer's worth of the whole path on the
// virtual device (virtual time, nothing sleeps): the write of 1024 frames,
// the device rendering 1024 frames through the engine, and the consumed
// completion building and scheduling the next buffer (ring read, linear
// stretch of 1027 source frames onto 1024, de-interleave, node queue). The
// write and the device are counted too, so the figure errs on the slow side.
//
// Ends with:
//   ratio audio-schedule: <21.33 ms ÷ time per buffer> (goal >= 100)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_support.hpp"
#include "media/audio_player.hpp"
#include "media/audio_ring_buffer.hpp"
#include "media/host_time.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;

constexpr std::int64_t kBenchChannels = 16;
constexpr std::int64_t kBenchFrames = 1024;
constexpr double kBenchRate = 48000;

std::vector<std::uint8_t> benchPacket(std::int64_t firstFrame) {
  std::vector<float> samples(static_cast<std::size_t>(kBenchFrames * kBenchChannels));
  for (std::int64_t i = 0; i < kBenchFrames; ++i) {
    for (std::int64_t c = 0; c < kBenchChannels; ++c) {
      samples[i * kBenchChannels + c] =
          0.25f * static_cast<float>(std::sin(0.01 * static_cast<double>(firstFrame + i) * static_cast<double>(c + 1)));
    }
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

void BM_AudioPlayerScheduleStretched(benchmark::State& state) {
  auto loop = std::make_shared<platform::ManualExecutor>();
  platform::audio::VirtualAudioDeviceOptions options;
  options.channels = kBenchChannels;
  options.periodFrames = kBenchFrames;
  platform::audio::VirtualAudioDevice device(*loop, options);
  auto clock = std::make_shared<media::MediaPlaybackClock>(0.2, loop->clocks());
  clock->observeVideo(platform::MediaTime(0, 1000), media::hostNow(loop->clocks()));
  media::AudioPlayer::Options playerOptions;
  playerOptions.channelCount = kBenchChannels;
  playerOptions.playbackClock = clock;
  auto player = media::AudioPlayer::create(playerOptions, {loop, &device, nullptr, {}});
  if (!player->start()) {
    state.SkipWithError("the player did not start");
    return;
  }
  // A second of audio ahead, so stretching always has its source frames.
  const auto packet = benchPacket(0);
  std::int64_t written = 0;
  for (int i = 0; i < 47; ++i, written += kBenchFrames) player->write(packet, platform::MediaTime(written, 48000));
  const auto period = platform::durationFromSeconds(static_cast<double>(kBenchFrames) / kBenchRate);
  using Decision = media::AudioClockFollower::Decision;
  for (auto _ : state) {
    player->forceNextDecisionsForTesting({Decision::play(kBenchFrames + 3)});
    player->write(packet, platform::MediaTime(written, 48000));
    written += kBenchFrames;
    loop->advance(period);
  }
  if (player->snapshot().scheduledFrames < static_cast<std::int64_t>(state.iterations()) * kBenchFrames) {
    state.SkipWithError("buffers were not scheduled one per iteration");
  }
  player->stop();
}
BENCHMARK(BM_AudioPlayerScheduleStretched)->Unit(benchmark::kMicrosecond)->Repetitions(5)->MinTime(0.5);

void BM_AudioRingBareCopy(benchmark::State& state) {
  media::AudioRingBuffer ring(static_cast<std::int64_t>(kBenchRate) * kBenchChannels);
  const auto bytes = benchPacket(0);
  std::vector<float> in(bytes.size() / sizeof(float));
  std::memcpy(in.data(), bytes.data(), bytes.size());
  std::vector<float> out(in.size());
  for (auto _ : state) {
    ring.write(in.data(), static_cast<std::int64_t>(in.size()));
    benchmark::DoNotOptimize(ring.read(out.data(), static_cast<std::int64_t>(out.size())));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AudioRingBareCopy)->Unit(benchmark::kMicrosecond)->Repetitions(5)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    const double bufferSeconds = static_cast<double>(kBenchFrames) / kBenchRate;
    const auto ours = reporter.seconds("BM_AudioPlayerScheduleStretched");
    const auto bare = reporter.seconds("BM_AudioRingBareCopy");
    if (bare) std::printf("bare ring copy of one buffer: %.2f us\n", *bare * 1e6);
    if (ours) {
      std::printf("player, one buffer (write, render, schedule): %.2f us\n", *ours * 1e6);
      std::printf("ratio audio-schedule: %.1f (goal >= 100)\n", bufferSeconds / *ours);
    } else {
      std::printf("ratio audio-schedule: not measured (the player benchmark did not run) (goal >= 100)\n");
    }
    return 0;
  });
}
