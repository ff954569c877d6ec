// The receiver's audio meter against libebur128 on the same audio: two
// minutes at 48 kHz in 1024-frame blocks, stereo, 5.1 and 16 channels (long
// enough for a steady rate: libebur128 takes about 14 s for 16 channels).
// libebur128 runs in momentary + short-term + true-peak mode and is asked for
// its momentary and short-term loudness and every channel's true peak every
// 100 ms of audio; ours gives a snapshot at the same cadence (the player's
// statistics loop). Both meters weigh the channels alike (main 1.0, surround
// 1.41, LFE 0).
//
// Ends with:
//   ratio loudness-meter: <our throughput ÷ libebur128's, the smallest of the
//   three channel counts> (goal >= 1.0)
// with each count's figure and the largest momentary-loudness difference
// between the two meters beside it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/receiver_audio_meter.hpp"

#ifdef QEL_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kBlockFrames = 1024;
constexpr long kTotalFrames = 2L * 60 * kRate;
constexpr int kQueryFrames = kRate / 10;
// About ten seconds of material, looped: a whole number of blocks.
constexpr int kMaterialBlocks = 469;

// Programme-like material: a few tones per channel under a slow swell, with
// noise, at around -20 dBFS.
std::vector<std::uint8_t> loudnessBenchMaterial(int channels) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const long frames = static_cast<long>(kMaterialBlocks) * kBlockFrames;
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  for (long f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.13 * t);
    for (int c = 0; c < channels; ++c) {
      const double tone =
          std::sin(2 * M_PI * (220.0 + 97.0 * c) * t) + 0.5 * std::sin(2 * M_PI * (1800.0 + 31.0 * c) * t);
      samples[static_cast<std::size_t>(f * channels + c)] = static_cast<float>(0.08 * swell * tone) + noise(random);
    }
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

double loudnessBenchSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct LoudnessBenchRun {
  double seconds = 0;
  std::vector<double> momentary;  // one reading per query
};

LoudnessBenchRun loudnessBenchOurs(const std::vector<std::uint8_t>& material, int channels) {
  qel::media::ReceiverAudioMeter meter(kRate, channels);
  LoudnessBenchRun run;
  const std::size_t blockBytes = static_cast<std::size_t>(kBlockFrames) * channels * sizeof(float);
  const std::size_t materialBlocks = material.size() / blockBytes;
  long sinceQuery = 0;
  float sink = 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t block = 0;
  for (long done = 0; done < kTotalFrames; done += kBlockFrames) {
    meter.process({material.data() + block * blockBytes, blockBytes});
    block = block + 1 == materialBlocks ? 0 : block + 1;
    sinceQuery += kBlockFrames;
    if (sinceQuery >= kQueryFrames) {
      sinceQuery -= kQueryFrames;
      const auto snapshot = meter.snapshot();
      sink += snapshot.truePeaks[0];
      run.momentary.push_back(snapshot.lufsM);
    }
  }
  run.seconds = loudnessBenchSeconds(start);
  if (sink == 12345.0f) std::printf(" ");
  return run;
}

#ifdef QEL_HAVE_EBUR128
LoudnessBenchRun loudnessBenchReference(const std::vector<std::uint8_t>& material, int channels) {
  ebur128_state* state =
      ebur128_init(static_cast<unsigned>(channels), kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
  // The meter's default roles: main, main, main, LFE, surround..., main beyond eight.
  const auto roles = qel::media::ReceiverAudioMeter::defaultRoles(channels);
  for (int c = 0; c < channels; ++c) {
    using Role = qel::media::ReceiverAudioMeter::ChannelRole;
    const int kind = roles[static_cast<std::size_t>(c)] == Role::lfe        ? EBUR128_UNUSED
                     : roles[static_cast<std::size_t>(c)] == Role::surround ? EBUR128_LEFT_SURROUND
                                                                            : EBUR128_LEFT;
    ebur128_set_channel(state, static_cast<unsigned>(c), kind);
  }
  LoudnessBenchRun run;
  const std::size_t blockSamples = static_cast<std::size_t>(kBlockFrames) * channels;
  std::vector<float> samples(material.size() / sizeof(float));
  std::memcpy(samples.data(), material.data(), material.size());
  const std::size_t materialBlocks = samples.size() / blockSamples;
  long sinceQuery = 0;
  double sink = 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t block = 0;
  for (long done = 0; done < kTotalFrames; done += kBlockFrames) {
    ebur128_add_frames_float(state, samples.data() + block * blockSamples, kBlockFrames);
    block = block + 1 == materialBlocks ? 0 : block + 1;
    sinceQuery += kBlockFrames;
    if (sinceQuery >= kQueryFrames) {
      sinceQuery -= kQueryFrames;
      double momentary = 0, shortTerm = 0, peak = 0;
      ebur128_loudness_momentary(state, &momentary);
      ebur128_loudness_shortterm(state, &shortTerm);
      for (int c = 0; c < channels; ++c) {
        ebur128_true_peak(state, static_cast<unsigned>(c), &peak);
        sink += peak;
      }
      sink += shortTerm;
      run.momentary.push_back(momentary);
    }
  }
  run.seconds = loudnessBenchSeconds(start);
  ebur128_destroy(&state);
  if (sink == 12345.0) std::printf(" ");
  return run;
}
#endif

}  // namespace

int main() {
#ifndef QEL_HAVE_EBUR128
  std::printf(
      "ratio loudness-meter: not measured (libebur128 is not installed; scripts/install-deps brings it) "
      "(goal >= 1.0)\n");
  return 0;
#else
  double worst = 1e300;
  double largestDifference = 0;
  std::size_t compared = 0;
  std::string figures;
  for (const int channels : {2, 6, 16}) {
    const auto material = loudnessBenchMaterial(channels);
    const auto reference = loudnessBenchReference(material, channels);
    const auto ours = loudnessBenchOurs(material, channels);
    const double ratio = reference.seconds / ours.seconds;
    const double audioSeconds = static_cast<double>(kTotalFrames) / kRate;
    std::printf("%2d channels: ours %.2f s (%.0fx real time), libebur128 %.2f s (%.0fx real time), ratio %.2f\n",
                channels, ours.seconds, audioSeconds / ours.seconds, reference.seconds,
                audioSeconds / reference.seconds, ratio);
    // Compare once both momentary windows are full and the filters settled.
    const std::size_t readings = std::min(ours.momentary.size(), reference.momentary.size());
    for (std::size_t i = 10; i < readings; ++i) {
      if (!std::isfinite(reference.momentary[i]) || ours.momentary[i] <= -70) continue;
      largestDifference = std::max(largestDifference, std::fabs(ours.momentary[i] - reference.momentary[i]));
      ++compared;
    }
    worst = std::min(worst, ratio);
    char figure[64];
    std::snprintf(figure, sizeof figure, "%s%d ch %.2f", figures.empty() ? "" : ", ", channels, ratio);
    figures += figure;
  }
  std::printf("largest momentary-loudness difference: %.6f LU over %zu readings (expected under 0.1)\n",
              largestDifference, compared);
  std::printf("ratio loudness-meter: %.2f (goal >= 1.0) [%s; momentary difference at most %.6f LU]\n", worst,
              figures.c_str(), largestDifference);
  return 0;
#endif
}
