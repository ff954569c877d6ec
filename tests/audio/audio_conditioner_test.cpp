// The programme conditioner: gain and mute ramp, the true-peak limiter's
// delay, detector and rings, the clip, and the blocks that pass untouched.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/conditioning/audio_conditioner.hpp"
#include "audio_test_pcm.hpp"

namespace qel::audio {
namespace {

using core::AudioSampleFormat;
using core::CapturedAudioSamples;

CapturedAudioSamples conditionerBlock(const std::vector<float>& samples, std::int64_t channels,
                                std::int64_t rate = 48000) {
  CapturedAudioSamples block;
  block.data = test_pcm::sharedFloats(samples);
  block.sampleRate = rate;
  block.channelCount = channels;
  block.timestamp = platform::MediaTime(7, 1);
  block.format = AudioSampleFormat::float32;
  return block;
}

template <class Integer>
CapturedAudioSamples conditionerIntegers(const std::vector<Integer>& samples, std::int64_t channels,
                                  AudioSampleFormat format) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(Integer));
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::move(bytes));
  block.sampleRate = 48000;
  block.channelCount = channels;
  block.format = format;
  return block;
}

std::vector<float> conditionedSamples(const CapturedAudioSamples& block) { return test_pcm::floatsOf(core::bytesOf(block.data)); }

float limiterDefaultCeiling() { return std::bit_cast<float>(TruePeakLimiter::defaultCeilingBits); }

TEST(AudioGainStage, MuteAndUnmuteRampOverEightMilliseconds) {
  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  conditioner.setMuted(true);
  const auto muted = conditionedSamples(conditioner.process(conditionerBlock(std::vector<float>(400, 1.0f), 1)));

  // The reference walks the same float steps: 1/384 a frame at 48 kHz.
  const float step = -1.0f / 384.0f;
  float c = 1.0f;
  for (std::size_t n = 0; n < muted.size(); ++n) {
    ASSERT_EQ(muted[n], c) << "frame " << n;
    c = std::max(c + step, 0.0f);
  }
  EXPECT_GT(muted[383], 0.0f);
  EXPECT_EQ(muted[384], 0.0f);
  EXPECT_EQ(conditioner.gain.muteCoefficient(), 0.0f);

  conditioner.setMuted(false);
  const auto unmuted = conditionedSamples(conditioner.process(conditionerBlock(std::vector<float>(400, 1.0f), 1)));
  c = 0.0f;
  for (std::size_t n = 0; n < unmuted.size(); ++n) {
    ASSERT_EQ(unmuted[n], c) << "frame " << n;
    c = std::min(c - step, 1.0f);
  }
  EXPECT_EQ(unmuted[384], 1.0f);
  EXPECT_TRUE(conditioner.gain.isUnity());
}

TEST(AudioGainStage, RampRunsOnAcrossBlocksAndResetSettlesIt) {
  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  conditioner.setMuted(true);
  (void)conditioner.process(conditionerBlock(std::vector<float>(100, 1.0f), 1));
  const float midway = conditioner.gain.muteCoefficient();
  EXPECT_GT(midway, 0.7f);
  EXPECT_LT(midway, 0.75f);
  EXPECT_EQ(conditionedSamples(conditioner.process(conditionerBlock({1.0f}, 1)))[0], midway);
  conditioner.reset();
  EXPECT_EQ(conditioner.gain.muteCoefficient(), 0.0f);
  EXPECT_EQ(conditionedSamples(conditioner.process(conditionerBlock({1.0f, 1.0f}, 1))), (std::vector<float>{0.0f, 0.0f}));
}

TEST(AudioGainStage, GainsAreClampedAndResolvedPerChannel) {
  struct Case {
    std::vector<float> gains;
    std::vector<float> resolved;  // for three channels
  };
  const std::vector<Case> cases{
      {{}, {1.0f, 1.0f, 1.0f}},
      {{2.0f}, {2.0f, 1.0f, 1.0f}},
      {{100.0f, -1.0f, NAN, 4.0f}, {15.8489f, 0.0f, 0.0f}},
      {{0.5f, 0.25f, 15.8489f}, {0.5f, 0.25f, 15.8489f}},
  };
  for (const auto& c : cases) {
    AudioGainStage stage;
    stage.setChannelGains(c.gains);
    EXPECT_EQ(stage.resolvedGains(3), c.resolved);
  }

  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  const std::vector<float> gains{2.0f};
  conditioner.setChannelGains(gains);
  EXPECT_FALSE(conditioner.gain.isUnity());
  EXPECT_EQ(conditionedSamples(conditioner.process(conditionerBlock({0.25f, 0.25f, -0.125f, 0.5f}, 2))),
            (std::vector<float>{0.5f, 0.25f, -0.25f, 0.5f}));
}

TEST(TruePeakLimiter, CeilingIsClampedToTwelveDecibelsBelowFullScale) {
  struct Case {
    double dBTP;
    float linear;
  };
  const std::vector<Case> cases{
      {3.0, 1.0f},
      {0.0, 1.0f},
      {NAN, 1.0f},
      {-6.0, static_cast<float>(std::pow(10.0, -6.0 / 20))},
      {-20.0, static_cast<float>(std::pow(10.0, -12.0 / 20))},
      {-INFINITY, static_cast<float>(std::pow(10.0, -12.0 / 20))},
  };
  TruePeakLimiter limiter;
  EXPECT_FLOAT_EQ(limiterDefaultCeiling(), 0.90039074f);
  EXPECT_EQ(limiter.ceilingLinear(), limiterDefaultCeiling());
  for (const auto& c : cases) {
    limiter.setCeiling(c.dBTP);
    EXPECT_EQ(limiter.ceilingLinear(), c.linear) << c.dBTP;
  }
  EXPECT_NEAR(limiter.ceilingLinear(), 0.251189f, 1e-6f);
}

TEST(TruePeakLimiter, PhaseTableIsExactAndMirrored) {
  const auto& table = truePeakPhaseTable();
  EXPECT_EQ(table[0], (std::array<float, 3>{0.001708984375f, 0.5f, -0.0291748046875f}));
  EXPECT_EQ(table[1], (std::array<float, 3>{0.010986328125f, 0.9326171875f, -0.0196533203125f}));
  EXPECT_EQ(table[2], (std::array<float, 3>{-0.0291748046875f, 0.5f, 0.001708984375f}));
  EXPECT_EQ(table[3], (std::array<float, 3>{-0.0196533203125f, 0.9326171875f, 0.010986328125f}));
}

TEST(TruePeakLimiter, RingLengthFollowsTheRate) {
  for (const auto& [rate, ring] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {48000, 145}, {44100, 133}, {96000, 289}, {2000, 9}, {1, 9}}) {
    TruePeakLimiter limiter;
    EXPECT_EQ(limiter.lookaheadSamples(), 0);
    std::vector<float> samples(ring + 5, 0.5f);
    limiter.process(samples.data(), static_cast<std::int64_t>(samples.size()), 1, rate);
    EXPECT_EQ(limiter.lookaheadSamples(), ring) << rate << " Hz";
    // The first ring − 1 frames are the silent lead-in, then the input.
    for (std::int64_t n = 0; n < ring - 1; ++n) ASSERT_EQ(samples[static_cast<std::size_t>(n)], 0.0f) << n;
    EXPECT_EQ(samples[static_cast<std::size_t>(ring - 1)], 0.5f) << rate << " Hz";
  }
}

TEST(TruePeakLimiter, ImpulseLeavesLateAndLowered) {
  TruePeakLimiter limiter;
  std::vector<float> samples(400, 0.0f);
  samples[0] = 1.0f;
  limiter.process(samples.data(), 400, 1, 48000);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    if (n != 144) ASSERT_EQ(samples[n], 0.0f) << n;
  }
  EXPECT_GT(samples[144], 0.0f);
  EXPECT_LT(samples[144], 1.0f);
  EXPECT_LT(limiter.envelope(), 1.0f);
}

TEST(TruePeakLimiter, HalfScaleDirectCurrentPassesAtUnityAfterTheDelay) {
  TruePeakLimiter limiter;
  std::vector<float> samples(1000, 0.5f);
  limiter.process(samples.data(), 500, 2, 48000);
  for (std::size_t n = 0; n < 2 * 144; ++n) ASSERT_EQ(samples[n], 0.0f) << n;
  for (std::size_t n = 2 * 144; n < samples.size(); ++n) ASSERT_EQ(samples[n], 0.5f) << n;
  EXPECT_EQ(limiter.envelope(), 1.0f);
}

TEST(TruePeakLimiter, ChannelCountChangeStartsAgainAndResetClears) {
  TruePeakLimiter limiter;
  std::vector<float> stereo(600, 0.5f);
  limiter.process(stereo.data(), 300, 2, 48000);
  std::vector<float> eight(8 * 200, 0.5f);
  limiter.process(eight.data(), 200, 8, 48000);
  for (std::size_t n = 0; n < 8 * 144; ++n) ASSERT_EQ(eight[n], 0.0f) << n;
  EXPECT_EQ(eight[8 * 144], 0.5f);

  limiter.reset();
  std::vector<float> after(8 * 145, 0.5f);
  limiter.process(after.data(), 145, 8, 48000);
  EXPECT_EQ(after[8 * 143], 0.0f);
  EXPECT_EQ(after[8 * 144], 0.5f);
}

TEST(TruePeakLimiter, DisabledLeavesBufferAndStateAlone) {
  TruePeakLimiter limiter;
  std::vector<float> samples(300, 0.5f);
  limiter.process(samples.data(), 300, 1, 48000);
  limiter.setEnabled(false);
  EXPECT_TRUE(limiter.isBypassed());
  std::vector<float> bypassed(10, 0.9f);
  limiter.process(bypassed.data(), 10, 1, 48000);
  EXPECT_EQ(bypassed, std::vector<float>(10, 0.9f));
  // Enabled again, the rings hold what they held: no new lead-in.
  limiter.setEnabled(true);
  std::vector<float> resumed(10, 0.25f);
  limiter.process(resumed.data(), 10, 1, 48000);
  EXPECT_EQ(resumed, std::vector<float>(10, 0.5f));
}

// A 4× polyphase oversampler (windowed sinc, 32 taps a phase), for the true
// peak of what the limiter lets out.
float oversampledPeak(const std::vector<float>& x, std::size_t from) {
  constexpr int kPhases = 4;
  constexpr int kHalf = 16;
  float peak = 0.0f;
  for (std::size_t n = from + kHalf; n + kHalf < x.size(); ++n) {
    for (int p = 0; p < kPhases; ++p) {
      const double offset = static_cast<double>(p) / kPhases;
      double sum = 0;
      for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const double t = static_cast<double>(k) - offset;
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / kHalf);
        sum += x[n + static_cast<std::size_t>(k + kHalf) - kHalf] * sinc * window;
      }
      peak = std::max(peak, static_cast<float>(std::fabs(sum)));
    }
  }
  return peak;
}

TEST(TruePeakLimiter, SteadyMaterialNearFullScaleLeavesAtTheCeiling) {
  const float ceiling = limiterDefaultCeiling();
  struct Case {
    const char* name;
    std::vector<float> input;
  };
  std::vector<float> sine(48000);
  for (std::size_t n = 0; n < sine.size(); ++n) {
    sine[n] = 0.95f * static_cast<float>(std::sin(2 * std::numbers::pi * 997 * static_cast<double>(n) / 48000));
  }
  const std::vector<Case> cases{{"DC 0.95", std::vector<float>(48000, 0.95f)}, {"997 Hz at 0.95", sine}};
  for (const auto& c : cases) {
    TruePeakLimiter limiter;
    auto out = c.input;
    limiter.process(out.data(), static_cast<std::int64_t>(out.size()), 1, 48000);
    const std::size_t settled = 24000;
    float samplePeak = 0.0f;
    for (std::size_t n = settled; n < out.size(); ++n) samplePeak = std::max(samplePeak, std::fabs(out[n]));
    // The envelope settles onto ceiling / peak within a few float steps.
    EXPECT_LE(samplePeak, ceiling * (1.0f + 1e-5f)) << c.name;
    const float peak = oversampledPeak(out, settled);
    EXPECT_LE(std::fabs(20 * std::log10(peak / ceiling)), 0.5f) << c.name << ": true peak " << peak;
    std::printf("%s: sample peak %.7f, true peak %.7f (%+.3f dB against the ceiling)\n", c.name, samplePeak, peak,
                20 * std::log10(peak / ceiling));
  }
}

TEST(AudioConditioner, UntouchedBlocksPassAsTheyCame) {
  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  auto block = conditionerBlock({0.5f, -1.0f, 1.0f, 0.0f}, 2);
  block.formatDescription = platform::AudioFormatDescription{48000, 2, 32, true, true, std::nullopt};
  const auto same = conditioner.process(block);
  EXPECT_EQ(same.data, block.data);  // the very bytes, not a copy
  EXPECT_EQ(same.formatDescription, block.formatDescription);

  auto loud = conditionerBlock({0.5f, 1.5f, -2.0f, 0.0f}, 2);
  loud.formatDescription = block.formatDescription;
  const auto clipped = conditioner.process(loud);
  EXPECT_EQ(conditionedSamples(clipped), (std::vector<float>{0.5f, 1.0f, -1.0f, 0.0f}));
  EXPECT_FALSE(clipped.formatDescription.has_value());
  EXPECT_EQ(clipped.timestamp, loud.timestamp);

  const auto integers = conditionerIntegers<std::int16_t>({-32768, 32767}, 2, AudioSampleFormat::int16);
  const auto kept = conditioner.process(integers);
  EXPECT_EQ(kept.format, AudioSampleFormat::int16);
  EXPECT_EQ(kept.data, integers.data);

  auto noChannels = conditionerBlock({3.0f}, 0);
  conditioner.setLimiterEnabled(true);
  EXPECT_EQ(conditioner.process(noChannels).data, noChannels.data);
  const auto empty = conditionerBlock({}, 2);
  EXPECT_TRUE(conditionedSamples(conditioner.process(empty)).empty());
}

TEST(AudioConditioner, IntegersBecomeScaledFloats) {
  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  const std::vector<float> gains{1.0f, 0.5f};
  conditioner.setChannelGains(gains);
  // Channel 1 at half gain shows the scaled value below the clip;
  // channel 0 shows the clip.
  const auto shorts = conditioner.process(
      conditionerIntegers<std::int16_t>({-32768, -32768, 16384, 32767}, 2, AudioSampleFormat::int16));
  EXPECT_EQ(shorts.format, AudioSampleFormat::float32);
  const float step = 1.0f / 32767.0f;
  EXPECT_EQ(conditionedSamples(shorts), (std::vector<float>{-1.0f, -32768 * step * 0.5f, 16384 * step, 32767 * step * 0.5f}));
  EXPECT_FLOAT_EQ(-32768 * step, -1.0000305f);

  const auto ints = conditioner.process(
      conditionerIntegers<std::int32_t>({INT32_MIN, INT32_MIN, 1 << 30, 1 << 30}, 2, AudioSampleFormat::int32));
  EXPECT_EQ(conditionedSamples(ints), (std::vector<float>{-1.0f, -0.5f, 0.5f, 0.25f}));

  // Trailing bytes that make no whole sample are dropped.
  auto ragged = conditionerIntegers<std::int16_t>({16384, 16384}, 2, AudioSampleFormat::int16);
  auto bytes = *ragged.data;
  bytes.push_back(0x7F);
  ragged.data = core::makeSharedBytes(std::move(bytes));
  EXPECT_EQ(conditionedSamples(conditioner.process(ragged)).size(), 2u);
}

TEST(AudioConditioner, PartialFrameIsOnlyClipped) {
  AudioConditioner conditioner;
  conditioner.setLimiterEnabled(false);
  const std::vector<float> gains{2.0f, 2.0f};
  conditioner.setChannelGains(gains);
  EXPECT_EQ(conditionedSamples(conditioner.process(conditionerBlock({0.2f, 0.3f, 0.3f}, 2))), (std::vector<float>{0.4f, 0.6f, 0.3f}));
  EXPECT_EQ(conditionedSamples(conditioner.process(conditionerBlock({0.2f, 0.3f, 1.5f}, 2))), (std::vector<float>{0.4f, 0.6f, 1.0f}));

  // With the limiter on, the one whole frame enters its delay.
  AudioConditioner limited;
  EXPECT_EQ(conditionedSamples(limited.process(conditionerBlock({0.2f, 0.3f, -1.5f}, 2))), (std::vector<float>{0.0f, 0.0f, -1.0f}));
}

}  // namespace
}  // namespace qel::audio
