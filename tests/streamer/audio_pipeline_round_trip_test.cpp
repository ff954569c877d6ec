// Programme audio through the whole pipeline and back through the player's
// decoders: each tone in its own channel, the delay on every stamp, the
// mute fade, and AAC sound at the time its units carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "../codecs/audio_test_signals.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "platform/data/base64.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "streamer_audio_fakes.hpp"

namespace qel::services {
namespace {

using core::AudioChannelLayout;
using core::AudioFormat;
using platform::MediaTime;
using test_audio::eventually;
using test_audio::FakeAudioSource;
using test_audio::floatSamples;

constexpr std::int64_t kRate = 48000;
// 10 ms at 48 kHz. This matches neither an Opus unit of 960 frames nor an AAC unit of 1024, so the
// pipeline has to regroup the blocks.
constexpr std::int64_t kBlockFrames = 480;

// What one run produced, together with the decoder setup data, which has to be copied while the
// run is still active.
struct RunOutput {
  std::vector<core::EncodedAudio> units;
  std::vector<std::uint8_t> opusHead;
  std::optional<std::vector<std::uint8_t>> stemHead;
  std::vector<std::uint8_t> audioSpecificConfig;
  std::int64_t describedChannels = 0;
};

// Feeds `pcm` (interleaved, `channels` wide) in 10 ms blocks from `start`
// and collects the units until `units` have come.
RunOutput encodeThrough(AudioPipeline& pipeline, const std::vector<float>& pcm, std::int64_t channels,
                        MediaTime start, std::size_t units) {
  const auto source = std::make_shared<FakeAudioSource>(kRate, channels);
  const auto blockSamples = static_cast<std::size_t>(kBlockFrames * channels);
  // The whole signal is queued before the pipeline starts, so the test does not depend on feeding
  // in real time. Samples after the last full block are left out.
  for (std::size_t first = 0; first + blockSamples <= pcm.size(); first += blockSamples) {
    const std::vector<float> block(pcm.begin() + static_cast<std::ptrdiff_t>(first),
                                   pcm.begin() + static_cast<std::ptrdiff_t>(first + blockSamples));
    // Samples are interleaved, so the stamp needs the frame index: in stereo, sample 960 is frame
    // 480, 10 ms after the start.
    const auto frame = static_cast<std::int64_t>(first) / channels;
    source->push(floatSamples(block, channels, start + MediaTime(frame, kRate)));
  }
  RunOutput out;
  // Guards the unit list, which the callback fills while this thread polls its size.
  std::mutex lock;
  pipeline.setEncodedCallback([&](const core::EncodedAudio& unit) {
    std::lock_guard guard(lock);
    out.units.push_back(unit);
  });
  EXPECT_TRUE(pipeline.start(source).has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return out.units.size() >= units;
  })) << "units: " << out.units.size();
  // Read before stop, because a stopped pipeline describes no audio. A format without one of the
  // heads leaves its vector empty.
  const auto config = pipeline.audioConfig();
  out.describedChannels = config.channelCount;
  out.opusHead = pipeline.opusHead().value_or(std::vector<std::uint8_t>{});
  out.audioSpecificConfig = pipeline.aacAudioSpecificConfig().value_or(std::vector<std::uint8_t>{});
  if (config.opusExtensionHeadBase64) {
    out.stemHead = platform::base64Decode(*config.opusExtensionHeadBase64);
  }
  pipeline.stop();
  // The callback refers to locals of this function, so the run must be over and the callback
  // cleared before they go out of scope. Units that arrive after the wanted number are kept too.
  EXPECT_TRUE(pipeline.waitUntilIdle(std::chrono::seconds(15)));
  pipeline.setEncodedCallback({});
  return out;
}

// Decodes the run into interleaved floats. With a stem head the output is wider than
// primaryChannels: 8 programme channels and 8 stems give 16 samples a frame. The spans point into
// the run, which must outlive the decoder.
std::vector<float> decodeOpus(const RunOutput& run, std::int64_t primaryChannels) {
  std::optional<std::span<const std::uint8_t>> stemHead;
  if (run.stemHead) stemHead = std::span<const std::uint8_t>(*run.stemHead);
  auto decoder = codecs::OpusProgrammeDecoder::create(kRate, primaryChannels, std::span<const std::uint8_t>(run.opusHead),
                                                      stemHead);
  EXPECT_TRUE(decoder.has_value());
  std::vector<float> out;
  // One decoder takes the units in order, since Opus carries state from one packet to the next.
  for (const auto& unit : run.units) {
    std::optional<std::span<const std::uint8_t>> stems;
    if (unit.opusExtensionData) stems = core::bytesOf(*unit.opusExtensionData);
    const auto decoded = (*decoder)->decode(core::bytesOf(unit.audioData), stems, unit.timestamp);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) continue;
    const auto samples = test_audio::floatsIn(core::bytesOf(decoded->audioData));
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

// Each channel holds its own tone at about the level it went in with and
// no other channel's tone.
void expectTonesInTheirChannels(const std::vector<float>& decoded, std::int64_t channels,
                                const std::vector<double>& tones, std::int64_t sourceChannels, const char* name) {
  // Measuring starts 200 ms in, which leaves the beginning of the coded stream out, and covers 400
  // ms. The decoded signal must therefore hold at least 28 800 frames.
  const std::int64_t first = 9600;
  const std::int64_t window = 19200;
  ASSERT_GE(static_cast<std::int64_t>(decoded.size()), (first + window) * channels) << name;
  for (std::int64_t channel = 0; channel < channels; ++channel) {
    // Channels beyond the source's have no tone of their own, so each tone is checked to be absent
    // there. With 12 source channels of 16, channels 12 to 15 must stay below 0.02 for all twelve
    // tones.
    for (std::int64_t tone = 0; tone < sourceChannels; ++tone) {
      const double amplitude = codecs::audio_test::toneAmplitude(
          decoded, channels, channel, tones[static_cast<std::size_t>(tone)], kRate, first, window);
      if (tone == channel) {
        EXPECT_NEAR(amplitude, 0.25, 0.05) << name << ": channel " << channel;
      } else {
        EXPECT_LT(amplitude, 0.02) << name << ": channel " << channel << " holds the tone of " << tone;
      }
    }
  }
}

TEST(AudioPipelineRoundTrip, StereoOpusKeepsEachToneAndTheDelayShiftsEveryStamp) {
  const auto pipeline = AudioPipeline::create({AudioFormat::opus, AudioChannelLayout::stereo, kRate, 128000, 0.8},
                                              nullptr, true);
  pipeline->setAudioDelay(0.25);
  const auto tones = codecs::audio_test::channelTones(2);
  const auto pcm = codecs::audio_test::toneFrames(2, kRate, kRate, tones);
  const auto start = MediaTime(100, 1);
  // One second of sound makes 50 Opus units of 960 frames, 20 ms each.
  const auto run = encodeThrough(*pipeline, pcm, 2, start, 50);
  for (std::size_t i = 0; i < run.units.size(); ++i) {
    // Unit 0 carries the start plus the delay, 100.25 s, and unit 1 carries 100.27 s. The
    // comparison is exact, so rounding that builds up over the units would fail here.
    ASSERT_EQ(run.units[i].timestamp,
              start + MediaTime(static_cast<std::int64_t>(i) * 960, kRate) + MediaTime(250'000, 1'000'000))
        << i;
  }
  expectTonesInTheirChannels(decodeOpus(run, 2), 2, tones, 2, "stereo");
}

TEST(AudioPipelineRoundTrip, SixteenChannelOpusCarriesEveryChannelWithItsStems) {
  struct Case {
    const char* name;
    std::int64_t sourceChannels;
  };
  // Fewer than nine channels fill the programme (stems silent); more fill
  // the stem bank from channel 8 on.
  for (const auto& c : std::vector<Case>{{"16 channels", 16}, {"12 channels", 12}, {"2 channels", 2}}) {
    const auto pipeline = AudioPipeline::create(
        {AudioFormat::opus, AudioChannelLayout::surround151, kRate, 512000, 0.8}, nullptr, true);
    const auto tones = codecs::audio_test::channelTones(c.sourceChannels);
    const auto pcm = codecs::audio_test::toneFrames(c.sourceChannels, kRate, kRate, tones);
    const auto run = encodeThrough(*pipeline, pcm, c.sourceChannels, MediaTime::zero(), 50);
    // The description counts the programme channels alone; the other eight travel as stems in the
    // extension data.
    EXPECT_EQ(run.describedChannels, 8) << c.name;
    ASSERT_TRUE(run.stemHead.has_value()) << c.name;
    // The extension is required on each unit even when the source has no channel for the stems, as
    // in the 2-channel case.
    for (const auto& unit : run.units) ASSERT_TRUE(unit.opusExtensionData.has_value()) << c.name;
    expectTonesInTheirChannels(decodeOpus(run, 8), 16, tones, c.sourceChannels, c.name);
  }
}

TEST(AudioPipelineRoundTrip, AacFiveOneKeepsEachTone) {
  const auto pipeline = AudioPipeline::create(
      {AudioFormat::aac, AudioChannelLayout::surround51, kRate, 384000, 0.8}, nullptr, true);
  const auto tones = codecs::audio_test::channelTones(6);
  const auto pcm = codecs::audio_test::toneFrames(6, kRate, kRate, tones);
  // One second holds 46 whole AAC units of 1024 frames, and the encoder keeps two of them back for
  // priming, which leaves 44.
  const auto run = encodeThrough(*pipeline, pcm, 6, MediaTime::zero(), 44);
  // The units are decoded with the run's own AudioSpecificConfig, so a wrong rate or channel setup
  // in it would show up here as well.
  auto decoder = codecs::AACDecoderWrapper::create(kRate, 6, std::span<const std::uint8_t>(run.audioSpecificConfig));
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> decoded;
  for (const auto& unit : run.units) {
    const auto bytes = (*decoder)->decode(core::bytesOf(unit.audioData));
    ASSERT_TRUE(bytes.has_value());
    const auto samples = test_audio::floatsIn(*bytes);
    decoded.insert(decoded.end(), samples.begin(), samples.end());
  }
  expectTonesInTheirChannels(decoded, 6, tones, 6, "aac 5.1");
}

TEST(AudioPipelineRoundTrip, AacClickPlaysAtItsStampedTime) {
  const auto pipeline = AudioPipeline::create({AudioFormat::aac, AudioChannelLayout::stereo, kRate, 256000, 0.8},
                                              nullptr, true);
  // The limiter's 3 ms look-ahead is a delay of its own; without it the
  // stamps alone place the sound.
  pipeline->setLimiterEnabled(false);
  // Frame 10 007 lies inside unit 9, which covers frames 9216 to 10 239, and off the 480-frame
  // block grid. A sound moved to a unit or block edge would miss it by more than the one frame
  // allowed below.
  constexpr std::int64_t kClick = 10'007;
  std::vector<float> pcm(static_cast<std::size_t>(2 * kRate), 0.0f);
  pcm[2 * kClick] = 0.9f;
  pcm[2 * kClick + 1] = 0.9f;
  const auto start = MediaTime(10, 1);
  const auto run = encodeThrough(*pipeline, pcm, 2, start, 44);
  auto decoder = codecs::AACDecoderWrapper::create(kRate, 2, std::span<const std::uint8_t>(run.audioSpecificConfig));
  ASSERT_TRUE(decoder.has_value());

  std::vector<float> timeline(static_cast<std::size_t>(2 * kRate), 0.0f);
  for (const auto& unit : run.units) {
    // Converted to a time scale of 48 000, the value is a frame count from the start of the
    // source; doubling it gives the position in interleaved stereo.
    const auto at = (unit.timestamp - start).converted(static_cast<std::int32_t>(kRate));
    ASSERT_TRUE(at.has_value());
    const auto bytes = (*decoder)->decode(core::bytesOf(unit.audioData));
    ASSERT_TRUE(bytes.has_value());
    const auto samples = test_audio::floatsIn(*bytes);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto index = static_cast<std::size_t>(at->value * 2) + i;
      // Units are placed by their stamps and not one after another, so a wrong stamp moves the
      // click. Samples that fall past the one-second timeline are dropped.
      if (index < timeline.size()) timeline[index] = samples[i];
    }
  }
  std::int64_t loudest = 0;
  // The left channel is enough, as the click went into both channels at the same frame.
  for (std::int64_t frame = 0; frame < kRate; ++frame) {
    if (std::fabs(timeline[static_cast<std::size_t>(2 * frame)]) >
        std::fabs(timeline[static_cast<std::size_t>(2 * loudest)])) {
      loudest = frame;
    }
  }
  // Lossy coding spreads and lowers a single-sample peak of 0.9, so the level only has to show
  // that the click was found and not coding noise.
  EXPECT_GT(std::fabs(timeline[static_cast<std::size_t>(2 * loudest)]), 0.3f);
  EXPECT_LE(std::abs(loudest - kClick), 1) << "click heard at frame " << loudest;
}

TEST(AudioPipelineRoundTrip, MuteFadesOverEightMilliseconds) {
  const auto pipeline = AudioPipeline::create({AudioFormat::pcm, AudioChannelLayout::stereo, kRate, 0, 0.8},
                                              nullptr, true);
  // Muting before the start still fades from full level, so the first audible frame is 0.5 and not
  // silence.
  pipeline->setMuted(true);
  const auto source = std::make_shared<FakeAudioSource>(kRate, 2);
  for (int block = 0; block < 4; ++block) {
    source->push(floatSamples(std::vector<float>(2 * kBlockFrames, 0.5f), 2, MediaTime(block * kBlockFrames, kRate)));
  }
  std::mutex lock;
  std::vector<float> out;
  pipeline->setRawCallback([&](std::span<const std::uint8_t> bytes, std::uint64_t) {
    const auto samples = test_audio::floatsIn(bytes);
    std::lock_guard guard(lock);
    out.insert(out.end(), samples.begin(), samples.end());
  });
  ASSERT_TRUE(pipeline->start(source).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    // Four blocks of 480 stereo frames make 3840 samples. The lead-in counts within this number:
    // the limiter delays the sound and does not lengthen it.
    return out.size() == static_cast<std::size_t>(8 * kBlockFrames);
  }));
  pipeline->stop();
  // Once the run is idle no callback can append any more, so the output is read below without the
  // lock.
  ASSERT_TRUE(pipeline->waitUntilIdle(std::chrono::seconds(15)));

  // The limiter's 144-frame lead-in, then the ramp of 1/384 a frame.
  float c = 1.0f;
  for (std::size_t frame = 0; frame < out.size() / 2; ++frame) {
    const float expected = frame < 144 ? 0.0f : 0.5f * c;
    ASSERT_EQ(out[2 * frame], expected) << frame;
    ASSERT_EQ(out[2 * frame + 1], expected) << frame;
    // The gain is lowered step by step, not computed as 1 - n/384, because the comparison is exact
    // and the two forms can round differently.
    if (frame >= 144) c = std::max(c - 1.0f / 384.0f, 0.0f);
  }
  // The ramp takes 384 frames, 8 ms at 48 kHz. Frame 527 is the last audible one, at about 0.5/384
  // = 0.0013, and frame 528 is the first silent one.
  EXPECT_EQ(out[2 * (144 + 384)], 0.0f);
  EXPECT_GT(out[2 * (144 + 383)], 0.0f);
}

}  // namespace
}  // namespace qel::services
