// The programme audio path against its bare parts, measured in the same run:
//   - the true-peak limiter over 16 channels at 48 kHz against the bare
//     4-phase, 3-tap detector over the same samples (no look-ahead ring, no
//     window, no envelope);
//   - 16-channel Opus through AudioPipeline (reconcile, condition both banks,
//     primary 7.1 and discrete stem encodes, on its capture thread) against
//     bare libopus: a 7.1 surround and an 8-channel discrete multistream
//     encoder with the wrapper's controls, frame by frame, over the same PCM.
//     Both are timed as process CPU seconds per second of programme.
//
// Ends with:
//   ratio limiter-16ch: <ns per frame, limiter ÷ bare detector> (goal <= 2.5)
//   ratio audio-pipeline-16ch: <CPU s per programme s, pipeline ÷ bare libopus> (goal <= 1.3)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <opus.h>
#include <opus_multistream.h>
#include <spdlog/spdlog.h>

#include "audio/conditioning/true_peak_limiter.hpp"
#include "bench_support.hpp"
#include "services/streamer/audio_pipeline.hpp"

namespace {

using namespace qel;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kChannels = 16;
// The real-time factor printed in main relies on a pass being exactly one second; another length
// would need scaling there.
constexpr std::int64_t kLimiterFrames = kRate;  // one second a pass
constexpr std::int64_t kProgrammeSeconds = 10;
// Blocks last 10 ms, so two of them fill one 20 ms Opus frame.
constexpr std::int64_t kBlockFrames = 480;
constexpr std::int64_t kBitrate = 512000;
constexpr int kRepetitions = 5;

// Tones with a little noise, a few peaks over full scale so the limiter
// works for its living.
std::vector<float> programmeAudio(std::int64_t frames) {
  std::vector<float> pcm(static_cast<std::size_t>(frames * kChannels));
  // The fixed seed repeats the same noise, so the compared benchmarks process identical samples.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  for (std::int64_t n = 0; n < frames; ++n) {
    for (std::int64_t c = 0; c < kChannels; ++c) {
      const double frequency = 220.0 + 110.0 * static_cast<double>(c);
      // Integer division cuts time into 100 ms slots, and every fifth one is loud. Frames 0 to
      // 4799 and 24000 to 28799 peak near 1.1, and the rest stay near 0.4, so the limiter meets
      // both attacks and releases within its one second.
      const double level = (n / 4800) % 5 == 0 ? 1.1 : 0.4;
      pcm[static_cast<std::size_t>(n * kChannels + c)] =
          static_cast<float>(level * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / kRate)) +
          noise(random);
    }
  }
  return pcm;
}

const std::vector<float>& limiterMaterial() {
  static const auto pcm = programmeAudio(kLimiterFrames);
  return pcm;
}

void BM_Limiter16(benchmark::State& state) {
  // One limiter serves all passes of a run, so its construction is not timed. The detector below
  // likewise keeps its sample history from pass to pass.
  audio::TruePeakLimiter limiter;
  std::vector<float> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    // The limiter gets a writable buffer, so every pass starts from a fresh copy; otherwise a
    // later pass could meet samples that were already limited. Copying the 768,000 floats happens
    // with the clock paused.
    buffer = limiterMaterial();
    state.ResumeTiming();
    limiter.process(buffer.data(), kLimiterFrames, kChannels, kRate);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_Limiter16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->UseRealTime();

// The detector alone: four phases of three taps per channel, the frame's
// largest estimate written out.
void BM_BareDetector16(benchmark::State& state) {
  const auto& h = audio::truePeakPhaseTable();
  std::vector<float> buffer;
  // Storing one peak per frame gives the loop a visible result, so the compiler cannot drop the
  // detection.
  std::vector<float> peaks(static_cast<std::size_t>(kLimiterFrames));
  // These hold each channel's previous sample and the one before it. After inputs 0.2, 0.5 and
  // 0.9, the third frame is computed with x0 = 0.9, x1 = 0.5 and x2 = 0.2.
  std::array<float, kChannels> x1{};
  std::array<float, kChannels> x2{};
  for (auto _ : state) {
    state.PauseTiming();
    buffer = limiterMaterial();
    state.ResumeTiming();
    for (std::int64_t n = 0; n < kLimiterFrames; ++n) {
      const float* frame = buffer.data() + n * kChannels;
      float peak = 0.0f;
      for (std::size_t k = 0; k < kChannels; ++k) {
        const float x0 = frame[k];
        float estimate = 0.0f;
        for (const auto& phase : h) {
          // Each phase weighs the three newest samples to estimate the waveform between sample
          // points. Taking absolute values from a start of zero lets negative peaks count like
          // positive ones.
          estimate = std::max(estimate, std::fabs(phase[0] * x0 + phase[1] * x1[k] + phase[2] * x2[k]));
        }
        // The older sample has to move first. In the other order both slots would end up holding
        // the newest value.
        x2[k] = x1[k];
        x1[k] = x0;
        peak = std::max(peak, estimate);
      }
      peaks[static_cast<std::size_t>(n)] = peak;
    }
    benchmark::DoNotOptimize(peaks.data());
  }
}
BENCHMARK(BM_BareDetector16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->UseRealTime();

// The process clock adds up the CPU time of all threads, so work on the pipeline's capture thread
// is counted, while time this thread spends asleep waiting for it is not.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Ten seconds of 16 channels are 7,680,000 floats, built once and read by both the pipeline and
// the bare encoders.
const std::vector<float>& programmeMaterial() {
  static const auto pcm = programmeAudio(kProgrammeSeconds * kRate);
  return pcm;
}

// Every block queued before the run starts, so the capture thread never
// waits on the source.
class QueuedSource final : public core::AudioSource {
 public:
  explicit QueuedSource(std::deque<core::CapturedAudioSamples> blocks) : blocks_(std::move(blocks)) {}
  std::string name() const override { return "queued programme"; }
  std::expected<void, core::SourceError> start() override { return {}; }
  void stop() override {}
  std::int64_t sampleRate() const override { return kRate; }
  std::int64_t channelCount() const override { return kChannels; }
  // Blocks are moved out from the front, so a source can be played only once; after the last block
  // each call returns nullopt. The lock lets the pipeline call this from a thread other than the
  // one that filled the queue.
  std::optional<core::CapturedAudioSamples> nextSamples() override {
    std::lock_guard guard(lock_);
    if (blocks_.empty()) return std::nullopt;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }

 private:
  std::mutex lock_;
  std::deque<core::CapturedAudioSamples> blocks_;
};

std::deque<core::CapturedAudioSamples> programmeBlocks() {
  const auto& pcm = programmeMaterial();
  std::deque<core::CapturedAudioSamples> blocks;
  const auto blockSamples = static_cast<std::size_t>(kBlockFrames * kChannels);
  // A block is 480 × 16 = 7680 floats, which cuts the programme into exactly 1000 blocks. The
  // second starts at float 7680, hence at frame 480, or 10 ms.
  for (std::size_t first = 0; first + blockSamples <= pcm.size(); first += blockSamples) {
    std::vector<std::uint8_t> bytes(blockSamples * sizeof(float));
    std::memcpy(bytes.data(), pcm.data() + first, bytes.size());
    core::CapturedAudioSamples block;
    block.data = core::makeSharedBytes(std::move(bytes));
    block.sampleRate = kRate;
    block.channelCount = kChannels;
    block.timestamp = platform::MediaTime(static_cast<std::int64_t>(first) / kChannels, kRate);
    block.format = core::AudioSampleFormat::float32;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

void BM_Pipeline16(benchmark::State& state) {
  // 50 units a second for ten seconds make 500, which assumes one unit per 20 ms. The wait below
  // has no time limit and ends only once this many have arrived, so the figure must change with
  // the unit length.
  const std::size_t expectedUnits = static_cast<std::size_t>(kProgrammeSeconds * 50);
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_shared<QueuedSource>(programmeBlocks());
    auto pipeline = services::AudioPipeline::create(
        {core::AudioFormat::opus, core::AudioChannelLayout::surround151, kRate, kBitrate, 0.8}, nullptr, true);
    // The callback captures these three by reference, and they go out of scope before `pipeline`
    // does. Stopping the pipeline and waiting for it to go idle at the end of the pass is what
    // keeps late units from touching them.
    std::mutex lock;
    std::condition_variable done;
    std::size_t units = 0;
    // Installed before start, so that the first units are counted too.
    pipeline->setEncodedCallback([&](const core::EncodedAudio& unit) {
      benchmark::DoNotOptimize(unit.opusExtensionData);
      std::lock_guard guard(lock);
      if (++units == expectedUnits) done.notify_all();
    });
    state.ResumeTiming();
    const double cpuBefore = processCpuSeconds();
    if (!pipeline->start(source)) {
      state.SkipWithError("pipeline did not start");
      break;
    }
    {
      std::unique_lock guard(lock);
      // The count is checked under the callback's lock, so a last unit that arrives before this
      // wait begins is still seen and no wake-up is lost.
      done.wait(guard, [&] { return units >= expectedUnits; });
    }
    // Read before stop, so that shutting the pipeline down is not charged to it.
    const double cpu = processCpuSeconds() - cpuBefore;
    state.PauseTiming();
    pipeline->stop();
    pipeline->waitUntilIdle(std::chrono::seconds(30));
    state.ResumeTiming();
    // Dividing by the programme's length gives CPU seconds per second of audio: 0.5 s spent on the
    // ten seconds is reported as 0.05.
    state.SetIterationTime(cpu / kProgrammeSeconds);
  }
}
// The reported time is the one set by hand above, not the wall clock. One iteration is a full
// ten-second programme, so each repetition is a single pass.
BENCHMARK(BM_Pipeline16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->UseManualTime()->Iterations(1);

void applyControls(OpusMSEncoder* encoder) {
  // The bitrate covers all streams of one encoder. Each of the two gets the full 512 kbit/s, so
  // the bare pair produces about 1 Mbit/s together.
  opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(kBitrate)));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
}

// Mapping family 1 lets libopus pair channels into coupled streams for 7.1 surround, and family
// 255 codes every channel as an independent mono stream. The library fills in streams, coupling
// and mapping itself. The result is null if it refuses, and otherwise the caller must destroy it.
OpusMSEncoder* bareEncoder(int family) {
  int streams = 0;
  int coupled = 0;
  std::array<unsigned char, 8> mapping{};
  int error = OPUS_OK;
  auto* encoder = opus_multistream_surround_encoder_create(kRate, 8, family, &streams, &coupled, mapping.data(),
                                                           OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder) applyControls(encoder);
  return encoder;
}

void BM_BareOpus16(benchmark::State& state) {
  const auto& pcm = programmeMaterial();
  constexpr std::int64_t kFrame = kRate / 50;
  std::vector<float> programme(static_cast<std::size_t>(kFrame * 8));
  std::vector<float> stems(programme.size());
  // 1275 bytes is the largest single Opus frame, so this allows three per channel. A 20 ms packet
  // at 512 kbit/s averages only 1280 bytes.
  std::vector<unsigned char> packet(8 * 1275 * 3);
  for (auto _ : state) {
    OpusMSEncoder* surround = bareEncoder(1);
    OpusMSEncoder* discrete = bareEncoder(255);
    if (!surround || !discrete) {
      state.SkipWithError("libopus refused the encoders");
      break;
    }
    // Both encoders exist by now, so the measured span holds just the channel split and the
    // encoding.
    const double cpuBefore = processCpuSeconds();
    for (std::int64_t first = 0; first + kFrame <= kProgrammeSeconds * kRate; first += kFrame) {
      const float* frames = pcm.data() + first * kChannels;
      for (std::int64_t n = 0; n < kFrame; ++n) {
        // Each 16-channel frame is split in half, channels 0 to 7 for the surround encoder and 8
        // to 15 for the discrete one. For n = 1 the copies start at floats 16 and 24 of the block.
        std::memcpy(programme.data() + n * 8, frames + n * kChannels, 8 * sizeof(float));
        std::memcpy(stems.data() + n * 8, frames + n * kChannels + 8, 8 * sizeof(float));
      }
      benchmark::DoNotOptimize(opus_multistream_encode_float(surround, programme.data(), static_cast<int>(kFrame),
                                                             packet.data(), static_cast<opus_int32>(packet.size())));
      benchmark::DoNotOptimize(opus_multistream_encode_float(discrete, stems.data(), static_cast<int>(kFrame),
                                                             packet.data(), static_cast<opus_int32>(packet.size())));
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    opus_multistream_encoder_destroy(surround);
    opus_multistream_encoder_destroy(discrete);
    state.SetIterationTime(cpu / kProgrammeSeconds);
  }
}
BENCHMARK(BM_BareOpus16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The pipeline's start and stop lines would interleave with the table.
  spdlog::set_level(spdlog::level::warn);
  // The order here fixes the meaning of s[0] to s[3] in the callback, and the number of names must
  // match its array of four.
  const char* const names[] = {"BM_Limiter16", "BM_BareDetector16", "BM_Pipeline16", "BM_BareOpus16"};
  return qel::bench::runBenchmarks(
      argc, argv, names, "ratio limiter-16ch: not measured (goal <= 2.5)", [](const std::array<double, 4>& s) {
        // Results arrive in seconds per pass: a limiter pass of 0.012 s over 48,000 frames would
        // be 250 ns per frame.
        const double limiterNsPerFrame = s[0] * 1e9 / kLimiterFrames;
        const double detectorNsPerFrame = s[1] * 1e9 / kLimiterFrames;
        std::printf("ratio limiter-16ch: %.3f (goal <= 2.5), %.1f ns per frame against %.1f; real-time factor %.0f\n",
                    limiterNsPerFrame / detectorNsPerFrame, limiterNsPerFrame, detectorNsPerFrame,
                    1.0 / s[0]);
        // Both figures were already divided by the programme's length in their benchmarks, so they
        // are compared without further scaling.
        std::printf("ratio audio-pipeline-16ch: %.3f (goal <= 1.3), %.4f against %.4f CPU s per programme s\n",
                    s[2] / s[3], s[2], s[3]);
      });
}
