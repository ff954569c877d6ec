// The audio reconciler against bare swr_convert calls with the same settings
// (engine, quality, mixing matrix) on the same audio, in the same run:
//   - 10 minutes of 44.1 kHz stereo Float32 resampled to 48 kHz;
//   - 10 minutes of a labelled 48 kHz 5.1 Float32 downmixed to stereo.
// Both in 1024-frame blocks. The reconciler adds its shape check, timestamp
// arithmetic and an output buffer per block; the conversion is the same.
// The material is 10 s of tones made before any timing, fed round and round.
//
// Ends with:
//   ratio reconcile: <bare time ÷ ours, the smaller of the two> (goal >= 0.9); each beside it
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "audio/audio_reconciler.hpp"
#include "audio/resampler_quality.hpp"
#include "bench_support.hpp"
#include "platform/audio/audio_channel_layout_descriptor.hpp"

namespace {

using namespace qel;

constexpr int kBlockFrames = 1024;
constexpr std::int64_t kSeconds = 600;
constexpr std::int64_t kMaterialSeconds = 10;
constexpr int kRepetitions = 5;  // best of five: the figure is the least disturbed run

struct Material {
  std::int64_t rate;
  int channels;
  std::vector<core::SharedBytes> blocks;  // kMaterialSeconds of audio

  std::int64_t blocksToRun() const { return kSeconds * rate / kBlockFrames; }
};

Material makeMaterial(std::int64_t rate, int channels) {
  Material material{rate, channels, {}};
  const std::int64_t blocks = kMaterialSeconds * rate / kBlockFrames;
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::vector<float> samples(static_cast<std::size_t>(kBlockFrames * channels));
    for (int i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / static_cast<double>(rate);
      for (int c = 0; c < channels; ++c) {
        samples[static_cast<std::size_t>(i * channels + c)] =
            static_cast<float>(0.2 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t));
      }
    }
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    material.blocks.push_back(core::makeSharedBytes(std::move(bytes)));
  }
  return material;
}

const Material& stereo44k() {
  static const Material material = makeMaterial(44100, 2);
  return material;
}

const Material& surround48k() {
  static const Material material = makeMaterial(48000, 6);
  return material;
}

// FFmpeg's 5.1-to-stereo matrix, which the reconciler uses for a labelled
// 5.1 source (its normalisation and make-up gain cancel out).
std::vector<double> surroundToStereoMatrix() {
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, 6);
  av_channel_layout_default(&out, 2);
  std::vector<double> native(65 * 64, 0.0);
  swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, INT_MAX, 1.0, native.data(), 64, AV_MATRIX_ENCODING_NONE,
                    nullptr);
  std::vector<double> matrix;
  for (int o = 0; o < 2; ++o) matrix.insert(matrix.end(), native.begin() + o * 64, native.begin() + o * 64 + 6);
  return matrix;
}

void runOurs(benchmark::State& state, const Material& material, std::optional<platform::AudioChannelLabels> layout) {
  for (auto _ : state) {
    audio::AudioReconciler reconciler(48000, 2, false, false);
    std::int64_t frames = 0;
    // The capture's block as a source hands it over: only its samples and
    // timestamp change from one block to the next.
    core::CapturedAudioSamples block;
    block.sampleRate = material.rate;
    block.channelCount = material.channels;
    if (layout) {
      platform::AudioFormatDescription description;
      description.channelCount = static_cast<std::uint32_t>(material.channels);
      description.channelLayout = layout;
      block.formatDescription = description;
    }
    for (std::int64_t b = 0; b < material.blocksToRun(); ++b) {
      block.data = material.blocks[static_cast<std::size_t>(b) % material.blocks.size()];
      block.timestamp = platform::MediaTime(b * kBlockFrames, static_cast<std::int32_t>(material.rate));
      const auto out = reconciler.convert(block);
      if (out) frames += static_cast<std::int64_t>(core::byteCount(out->data) / 8);
    }
    benchmark::DoNotOptimize(frames);
  }
}

void runBare(benchmark::State& state, const Material& material, const std::vector<double>* matrix) {
  for (auto _ : state) {
    SwrContext* context = nullptr;
    AVChannelLayout in{};
    in.order = AV_CHANNEL_ORDER_UNSPEC;
    in.nb_channels = material.channels;
    AVChannelLayout out{};
    out.order = AV_CHANNEL_ORDER_UNSPEC;
    out.nb_channels = 2;
    swr_alloc_set_opts2(&context, &out, AV_SAMPLE_FMT_FLT, 48000, &in, AV_SAMPLE_FMT_FLT,
                        static_cast<int>(material.rate), 0, nullptr);
    if (matrix) swr_set_matrix(context, matrix->data(), material.channels);
    audio::applyHighestResamplerQuality(context);
    swr_init(context);
    const int capacity = static_cast<int>(kBlockFrames * 48000 / material.rate + 129);
    std::vector<float> output(static_cast<std::size_t>(capacity) * 2);
    std::int64_t frames = 0;
    for (std::int64_t b = 0; b < material.blocksToRun(); ++b) {
      const std::uint8_t* source = material.blocks[static_cast<std::size_t>(b) % material.blocks.size()]->data();
      auto* destination = reinterpret_cast<std::uint8_t*>(output.data());
      frames += swr_convert(context, &destination, capacity, &source, kBlockFrames);
    }
    swr_free(&context);
    benchmark::DoNotOptimize(frames);
  }
}

void BM_Resample44To48Ours(benchmark::State& state) { runOurs(state, stereo44k(), std::nullopt); }
void BM_Resample44To48Bare(benchmark::State& state) { runBare(state, stereo44k(), nullptr); }
void BM_Downmix51Ours(benchmark::State& state) {
  runOurs(state, surround48k(),
          platform::AudioChannelLabels::tagged(
              *platform::audio::AudioChannelLayoutDescriptor::fromTag(platform::audio::AudioLayoutTag::mpeg51A)));
}
void BM_Downmix51Bare(benchmark::State& state) {
  static const std::vector<double> matrix = surroundToStereoMatrix();
  runBare(state, surround48k(), &matrix);
}

BENCHMARK(BM_Resample44To48Bare)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44To48Ours)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Downmix51Bare)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Downmix51Ours)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // every rebuild logs
  std::printf("material: %lld s per run in %d-frame blocks; resampler engine %s\n", static_cast<long long>(kSeconds),
              kBlockFrames, audio::AudioReconciler::resamplerEngine());
  stereo44k();
  surround48k();
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    const auto resample = reporter.speedup("BM_Resample44To48Ours", "BM_Resample44To48Bare");
    const auto downmix = reporter.speedup("BM_Downmix51Ours", "BM_Downmix51Bare");
    if (!resample || !downmix) {
      std::printf("ratio reconcile: not measured (a benchmark did not run) (goal >= 0.9)\n");
      return 0;
    }
    std::printf(
        "ratio reconcile: %.3f (goal >= 0.9); resample 44.1 to 48 kHz stereo %.3f, downmix 5.1 to stereo %.3f\n",
        std::min(*resample, *downmix), *resample, *downmix);
    return 0;
  });
}
