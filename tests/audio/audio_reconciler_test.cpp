#include "audio/audio_reconciler.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "audio_test_pcm.hpp"
#include "support/log_capture.hpp"
#include "platform/runtime/log.hpp"

namespace qel::audio {
namespace {

using core::AudioSampleFormat;
using core::CapturedAudioSamples;
using platform::AudioChannelLabel;
using platform::AudioChannelLabels;
using platform::MediaTime;
using platform::audio::AudioChannelLayoutDescriptor;
using platform::audio::AudioLayoutTag;

CapturedAudioSamples floatBlock(const std::vector<float>& samples, std::int64_t rate, std::int64_t channels,
                                MediaTime timestamp = MediaTime(0, 1),
                                std::optional<AudioChannelLabels> layout = std::nullopt) {
  CapturedAudioSamples block;
  block.data = test_pcm::sharedFloats(samples);
  block.sampleRate = rate;
  block.channelCount = channels;
  block.timestamp = timestamp;
  block.format = AudioSampleFormat::float32;
  if (layout) {
    platform::AudioFormatDescription description;
    description.sampleRate = static_cast<double>(rate);
    description.channelCount = static_cast<std::uint32_t>(channels);
    description.bitsPerChannel = 32;
    description.isFloat = true;
    description.channelLayout = std::move(layout);
    block.formatDescription = description;
  }
  return block;
}

// `frames` frames whose channel c holds `levels[c]` throughout.
std::vector<float> constantFrames(const std::vector<float>& levels, std::size_t frames) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) samples.insert(samples.end(), levels.begin(), levels.end());
  return samples;
}

std::vector<float> samplesOf(const CapturedAudioSamples& block) {
  return test_pcm::floatsOf(core::bytesOf(block.data));
}

const auto kSurround51 = AudioChannelLabels::tagged(*AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::mpeg51A));
const std::vector<float> kSurroundLevels{0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f};  // L R C LFE Ls Rs

TEST(AudioReconcilerShape, TargetShapedFloatPassesUntouchedOtherFormatsAreConverted) {
  AudioReconciler reconciler(48000, 2, false, false);
  const auto input = floatBlock({0.25f, -0.25f, 0.5f, -0.5f}, 48000, 2, MediaTime(7, 1000));
  const auto passed = reconciler.convert(input);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data.get(), input.data.get());
  EXPECT_EQ(reconciler.rebuildCount(), 0);

  CapturedAudioSamples int16 = input;
  int16.format = AudioSampleFormat::int16;
  int16.data = core::makeSharedBytes(std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0});
  const auto converted = reconciler.convert(int16);
  ASSERT_TRUE(converted);
  EXPECT_EQ(reconciler.rebuildCount(), 1);
  EXPECT_EQ(converted->format, AudioSampleFormat::float32);
  EXPECT_EQ(converted->timestamp, MediaTime(7, 1000));
  EXPECT_EQ(samplesOf(*converted), (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
  EXPECT_FALSE(converted->formatDescription);
}

// FFmpeg's own matrix from 5.1 to stereo, rows of outputs over inputs.
std::vector<double> ffmpegSurroundToStereo() {
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, 6);
  av_channel_layout_default(&out, 2);
  std::vector<double> native(65 * 64, 0.0);
  EXPECT_EQ(swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, INT_MAX, 1.0, native.data(), 64,
                              AV_MATRIX_ENCODING_NONE, nullptr),
            0);
  std::vector<double> matrix;
  for (int o = 0; o < 2; ++o) matrix.insert(matrix.end(), native.begin() + o * 64, native.begin() + o * 64 + 6);
  return matrix;
}

TEST(AudioReconcilerChannels, LabelledSurroundIsDownmixedWithTheMatrixsMakeUpGain) {
  const std::vector<double> matrix = ffmpegSurroundToStereo();
  double largest = 0;
  for (int o = 0; o < 2; ++o) {
    double sum = 0;
    for (int i = 0; i < 6; ++i) sum += std::fabs(matrix[o * 6 + i]);
    largest = std::max(largest, sum);
  }
  ASSERT_GT(largest, 1.0);
  std::vector<float> expected;
  for (int frame = 0; frame < 64; ++frame) {
    for (int o = 0; o < 2; ++o) {
      double sum = 0;
      for (int i = 0; i < 6; ++i) sum += matrix[o * 6 + i] * kSurroundLevels[i];
      expected.push_back(static_cast<float>(sum));
    }
  }

  // The same speakers tagged, and labelled one by one in another order.
  using L = AudioChannelLabel;
  const auto reordered =
      AudioChannelLabels::withLabels({L::center, L::left, L::right, L::leftSurround, L::rightSurround, L::lfeScreen});
  const std::vector<float> reorderedLevels{0.03f, 0.01f, 0.02f, 0.05f, 0.06f, 0.04f};
  struct Case {
    const char* name;
    AudioChannelLabels layout;
    std::vector<float> levels;
  };
  for (const Case& c : {Case{"tagged", kSurround51, kSurroundLevels}, Case{"labelled", reordered, reorderedLevels}}) {
    SCOPED_TRACE(c.name);
    AudioReconciler reconciler(48000, 2, false, false);
    const auto out = reconciler.convert(floatBlock(constantFrames(c.levels, 64), 48000, 6, MediaTime(0, 1), c.layout));
    ASSERT_TRUE(out);
    EXPECT_TRUE(reconciler.labelledInput());
    EXPECT_FLOAT_EQ(reconciler.outputGain(), static_cast<float>(largest));
    const auto samples = samplesOf(*out);
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], expected[i], 1e-6) << i;
  }
}

TEST(AudioReconcilerChannels, PreservedOrderCopiesLanesAndSaysWhichAreKept) {
  const test_support::LogCapture capture(platform::logger("qel.pipeline.audio-reconciler"));
  AudioReconciler reconciler(48000, 2, true, false);
  const auto out =
      reconciler.convert(floatBlock(constantFrames(kSurroundLevels, 8), 48000, 6, MediaTime(0, 1), kSurround51));
  ASSERT_TRUE(out);
  EXPECT_FALSE(reconciler.labelledInput());
  EXPECT_EQ(samplesOf(*out), constantFrames({0.01f, 0.02f}, 8));
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0], "Reducing 6-channel capture to input lanes 1\u20132");
  EXPECT_EQ(capture.messages()[1],
            "AudioReconciler rebuilt: 6ch @ 48000Hz float32 -> 2ch @ 48000Hz float32 interleaved");
}

TEST(AudioReconcilerChannels, MonoFeedsTheFrontPair) {
  struct Case {
    std::int64_t channels;
    float level;
  };
  for (const Case c : {Case{2, 1.0f}, Case{8, 0.70710677f}}) {
    SCOPED_TRACE(c.channels);
    AudioReconciler reconciler(48000, c.channels, false, false);
    const auto out = reconciler.convert(floatBlock({0.5f, 0.5f, 0.5f}, 48000, 1));
    ASSERT_TRUE(out);
    std::vector<float> frame(static_cast<std::size_t>(c.channels), 0.0f);
    frame[0] = frame[1] = static_cast<float>(0.5 * static_cast<double>(c.level));
    const auto samples = samplesOf(*out);
    ASSERT_EQ(samples.size(), 3 * frame.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_FLOAT_EQ(samples[i], frame[i % frame.size()]) << i;
  }
}

TEST(AudioReconcilerChannels, LayoutsWithoutSpeakerLabelsAreCopiedLaneByLane) {
  using L = AudioChannelLabel;
  struct Case {
    const char* name;
    AudioChannelLabels layout;
  };
  const Case cases[] = {
      {"discrete in order", AudioChannelLabels::discreteInOrder(6)},
      {"unknown", AudioChannelLabels::unknownLayout(6)},
      {"discrete labels", AudioChannelLabels::withLabels(std::vector<L>(6, L::discrete))},
      {"unknown labels", AudioChannelLabels::withLabels(std::vector<L>(6, L::unknown))},
      {"all unused", AudioChannelLabels::withLabels(std::vector<L>(6, L::unused))},
      {"one non-speaker label",
       AudioChannelLabels::withLabels({L::left, L::right, L::center, L::lfeScreen, L::leftSurround, L::ambisonicW})},
      {"count differs from the input", AudioChannelLabels::withLabels({L::left, L::right})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioReconciler reconciler(48000, 2, false, false);
    const auto out =
        reconciler.convert(floatBlock(constantFrames(kSurroundLevels, 4), 48000, 6, MediaTime(0, 1), c.layout));
    ASSERT_TRUE(out);
    EXPECT_FALSE(reconciler.labelledInput());
    EXPECT_EQ(samplesOf(*out), constantFrames({0.01f, 0.02f}, 4));
  }
}

// Blocks of a 1 kHz sine at 44.1 kHz, 1,024 frames each, stereo.
std::vector<float> sineBlock(int index, int frames = 1024) {
  std::vector<float> samples;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(index * frames + i) / 44100.0;
    const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

MediaTime blockTime(int index) { return MediaTime(static_cast<std::int64_t>(index) * 1024, 44100); }

// Timestamp of the first output from block `index` on, its input stamped
// `time` and the blocks after it following on exactly (a fresh resampler may
// hold its first block back).
std::optional<MediaTime> firstOutputTime(AudioReconciler& reconciler, int index, MediaTime time) {
  for (int k = index; k < index + 4; ++k) {
    const auto out = reconciler.convert(floatBlock(sineBlock(k), 44100, 2, time));
    if (out) return out->timestamp;
    time = time + MediaTime(1024, 44100);
  }
  return std::nullopt;
}

TEST(AudioReconcilerTiming, JitterKeepsTheOutputTimelineAOneSampleJumpResetsIt) {
  AudioReconciler reconciler(48000, 2, false, false);
  std::optional<MediaTime> next;
  MediaTime first;
  std::int64_t produced = 0;
  for (int k = 0; k < 40; ++k) {
    // Every other block 10 µs late: under half a sample (11.3 µs) either way.
    const MediaTime jitter = MediaTime(k % 2 == 1 ? 10 : 0, 1000000);
    const auto out = reconciler.convert(floatBlock(sineBlock(k), 44100, 2, blockTime(k) + jitter));
    // The resampler's filter may hold the first block back.
    if (!out) {
      ASSERT_FALSE(next) << k;
      continue;
    }
    const auto frames = static_cast<std::int64_t>(core::byteCount(out->data) / 8);
    if (!next) {
      first = out->timestamp;
    } else {
      // The output runs on from the previous block, off by this block's
      // jitter at most, and the jitter never accumulates.
      EXPECT_LE(std::fabs((out->timestamp - *next).seconds()), 10.5e-6) << k;
      EXPECT_LE(std::fabs((out->timestamp - (first + MediaTime(produced, 48000))).seconds()), 10.5e-6) << k;
    }
    next = out->timestamp + MediaTime(frames, 48000);
    produced += frames;
  }
  EXPECT_EQ(reconciler.rebuildCount(), 1);
  EXPECT_EQ(reconciler.errorCount(), 0);

  // One input sample late: a discontinuity, the output restarts from the input.
  const MediaTime jumped = blockTime(40) + MediaTime(1, 44100);
  EXPECT_EQ(firstOutputTime(reconciler, 40, jumped), jumped);
  EXPECT_EQ(reconciler.errorCount(), 0);
}

TEST(AudioReconcilerTiming, FilePlaybackAbsorbsJumpsUpToTwoMilliseconds) {
  struct Case {
    std::int64_t jumpMicroseconds;
    bool absorbed;
  };
  for (const Case c : {Case{2000, true}, Case{-2000, true}, Case{2100, false}}) {
    SCOPED_TRACE(c.jumpMicroseconds);
    AudioReconciler reconciler(48000, 2, false, true);
    std::optional<MediaTime> next;
    for (int k = 0; k < 3; ++k) {
      const auto out = reconciler.convert(floatBlock(sineBlock(k), 44100, 2, blockTime(k)));
      if (out) next = out->timestamp + MediaTime(static_cast<std::int64_t>(core::byteCount(out->data) / 8), 48000);
    }
    ASSERT_TRUE(next);
    const MediaTime late = blockTime(3) + MediaTime(c.jumpMicroseconds, 1000000);
    EXPECT_EQ(firstOutputTime(reconciler, 3, late), c.absorbed ? *next : late);
  }
}

// Signal-to-noise ratio of a 1 kHz tone at 48 kHz: the tone is fitted by
// least squares (its phase includes the resampler's delay) and everything
// else counts as noise.
double toneSnrDb(const std::vector<float>& mono) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t n = 0; n < mono.size(); ++n) {
    const double phase = 2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0;
    const double s = std::sin(phase);
    const double c = std::cos(phase);
    ss += s * s, sc += s * c, cc += c * c, ys += mono[n] * s, yc += mono[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t n = 0; n < mono.size(); ++n) {
    const double phase = 2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0;
    const double fit = a * std::sin(phase) + b * std::cos(phase);
    signal += fit * fit;
    noise += (mono[n] - fit) * (mono[n] - fit);
  }
  return 10 * std::log10(signal / noise);
}

TEST(AudioReconcilerTiming, SineThroughTheResamplerStaysClean) {
  AudioReconciler reconciler(48000, 2, false, false);
  std::vector<float> left;
  for (int k = 0; k < 48; ++k) {
    const auto out = reconciler.convert(floatBlock(sineBlock(k), 44100, 2, blockTime(k)));
    if (!out) continue;
    const auto samples = samplesOf(*out);
    for (std::size_t i = 0; i < samples.size(); i += 2) left.push_back(samples[i]);
  }
  ASSERT_GT(left.size(), 40000u);
  // Past the filter's start-up, the tone keeps at least 120 dB over the noise
  // (Float32 itself allows about 140).
  const std::vector<float> steady(left.begin() + 4800, left.end());
  EXPECT_GT(toneSnrDb(steady), 120.0) << AudioReconciler::resamplerEngine();
}

TEST(AudioReconcilerFailures, MalformedBlocksAndImpossibleShapesCountErrors) {
  const test_support::LogCapture capture(platform::logger("qel.pipeline.audio-reconciler"));
  AudioReconciler reconciler(48000, 2, false, false);
  CapturedAudioSamples partial = floatBlock({}, 48000, 2);
  partial.format = AudioSampleFormat::int16;
  partial.data = core::makeSharedBytes(std::vector<std::uint8_t>(6));  // a frame and a half
  EXPECT_FALSE(reconciler.convert(partial));
  EXPECT_EQ(reconciler.errorCount(), 1);
  partial.data = core::makeSharedBytes(std::vector<std::uint8_t>{});  // no frame at all: no error
  EXPECT_FALSE(reconciler.convert(partial));
  EXPECT_EQ(reconciler.errorCount(), 1);

  EXPECT_FALSE(reconciler.convert(floatBlock(std::vector<float>(100, 0.0f), 48000, 100)));
  EXPECT_FALSE(reconciler.convert(floatBlock({}, 48000, 0)));
  EXPECT_FALSE(reconciler.convert(floatBlock({0.0f, 0.0f}, 0, 2)));
  EXPECT_EQ(reconciler.errorCount(), 4);
  EXPECT_EQ(capture.messages().back(), "AudioReconciler: no channel layout for 2ch input");

  AudioReconciler noOutput(48000, 0, false, false);
  EXPECT_FALSE(noOutput.convert(floatBlock({0.0f}, 44100, 1)));
  EXPECT_EQ(noOutput.errorCount(), 1);
  EXPECT_EQ(capture.messages().back(), "AudioReconciler: no channel layout for 0ch output");
}

TEST(AudioReconcilerTarget, OnlyADifferentTargetForgetsTheInputShape) {
  test_support::LogCapture capture(platform::logger("qel.pipeline.audio-reconciler"));
  AudioReconciler reconciler(48000, 2, true, false);
  const auto block = floatBlock(sineBlock(0), 44100, 2, blockTime(0));
  reconciler.convert(block);
  EXPECT_EQ(reconciler.rebuildCount(), 1);
  capture.messages().clear();

  reconciler.updateTarget({48000, 2, true});
  EXPECT_TRUE(capture.messages().empty());
  reconciler.convert(floatBlock(sineBlock(1), 44100, 2, blockTime(1)));
  EXPECT_EQ(reconciler.rebuildCount(), 1);

  reconciler.updateTarget({44100, 2, true});
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "AudioReconciler target: was 2ch @ 48000Hz, now 2ch @ 44100Hz");
  EXPECT_EQ(reconciler.target(), (AudioReconciler::Target{44100, 2, true}));
  // The same block now already has the target's shape.
  const auto passed = reconciler.convert(block);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data.get(), block.data.get());
  EXPECT_EQ(reconciler.rebuildCount(), 1);
}

}  // namespace
}  // namespace qel::audio
