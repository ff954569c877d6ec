// The DeckLink output device's audio: the channel counts it opens, which
// sources it accepts, the mapping onto the card's channels as it goes on
// air, and the errors of the audio path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "decklink_output_device_fixture.hpp"

namespace qel::capture::device_test {
namespace {

using Tag = AudioChannelLayoutTag;
using bridge_test::bridgePicture;
using bridge_test::ticks25;

std::int32_t onAir(float sample) {
  // The 32-bit sample expected on the card. The scaling is done in double because float cannot
  // hold 2147483647 exactly. 0.5 becomes 1073741823.5 and rounds to 1073741824; -1 gives
  // -2147483647, one above the lowest 32-bit value.
  return static_cast<std::int32_t>(std::llround(std::clamp(static_cast<double>(sample), -1.0, 1.0) * 2147483647.0));
}

// Frame f, channel c of a source: distinct, small values.
std::vector<float> sourceBlock(std::int64_t frames, std::int64_t channels) {
  // Frame 2 of channel 1 gets 0.02 + 0.0002 = 0.0202. With 480 frames of 6 channels the peak is
  // 0.06 + 0.0479 = 0.1079, well inside the range that onAir clamps to.
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < channels; ++c)
      samples[static_cast<std::size_t>(f * channels + c)] = 0.01F * static_cast<float>(c + 1) + 0.0001F * f;
  return samples;
}

class OutputAudioTest : public OutputDeviceTest {};

// The counts come back in the order they are to be tried. A layout that has to be mixed raises the
// request to a mixing target, so 5.1 asks for 8 and mono for 2, while 6 channels without a layout
// stay 6. Fallback adds the smaller targets, a count above the device's maximum drops out, and 2
// is not listed twice.
TEST(DeckLinkOutputDeviceAudio, CandidateChannelCounts) {
  struct Case {
    std::int64_t requested;
    std::optional<Tag> layout;
    bool fallback;
    std::int64_t maximum;
    std::vector<std::int64_t> expected;  // empty: the error
  } cases[] = {
      {6, Tag::mpeg51A, false, 16, {8}},       {6, Tag::mpeg51A, false, 2, {}},     {16, Tag::mpeg51A, true, 8, {8, 2}},
      {16, Tag::mpeg51A, true, 0, {16, 8, 2}},  // unknown maximum keeps all
      {16, Tag::mpeg51A, false, 16, {16}},     {6, std::nullopt, false, 16, {6}},   {1, Tag::mono, false, 16, {2}},
      {2, std::nullopt, true, 16, {2}},        {5, Tag::mpeg50A, true, 16, {8, 2}},
  };
  for (const auto& c : cases) {
    const auto counts =
        DeckLinkOutputDevice::candidateChannelCounts(audioConfig(c.requested, c.layout, c.fallback), c.maximum);
    if (c.expected.empty()) {
      ASSERT_FALSE(counts.has_value()) << c.requested;
      // The message gives the 6 channels that were requested, not the 8 that the 5.1 mix would
      // have opened. Its numbers are fixed, so it suits just the one failing case in the table.
      EXPECT_EQ(counts.error(), DeckLinkOutputError::formatMismatch(
                                    "This DeckLink device supports 2 output audio channels, requested 6"));
    } else {
      EXPECT_EQ(counts, c.expected) << c.requested << " on " << c.maximum;
    }
  }
}

TEST_F(OutputAudioTest, AnEnableThatFailsFallsBackAndAudioThatNeverOpensKeepsVideo) {
  // The card says 8 channels but opens only 2.
  auto card = outputCard(2);
  // The normal lookup of the maximum fails, so the legacy value of 8 is used. That lets 8 into the
  // candidates, and the refusal comes only when the output is enabled.
  card.attributes[kItemMaxAudioChannels].fails = true;
  card.hasLegacyAttributes = true;
  card.legacyAttributes[kItemMaxAudioChannels] = {8};
  auto fallback = started(audioConfig(8, std::nullopt, true), card);
  const auto enables = calls("EnableAudioOutput");
  ASSERT_EQ(enables.size(), 2u);
  EXPECT_TRUE(enables[0].starts_with("48000 32 8 ")) << enables[0];
  EXPECT_TRUE(enables[1].starts_with("48000 32 2 ")) << enables[1];
  EXPECT_TRUE(log.contains("DeckLink audio enable failed at 8ch: Failed to enable audio output"));
  EXPECT_TRUE(fallback->isAudioActive(48000));
  fallback->stop();

  // Two channels leave a single candidate, so one failure uses up the list. Starting still
  // succeeds, and the video runs without audio.
  sim.injectFailure("EnableAudioOutput", dl::kResultFail);
  auto silent = started(audioConfig(2, std::nullopt, true));
  EXPECT_TRUE(silent->isRunning());
  EXPECT_FALSE(silent->isAudioActive(48000));
  EXPECT_FALSE(silent->acceptsAudio(48000, 2));
  // Even a stream without audio is turned down, because this device was configured for audio. A
  // device configured without it accepts such a stream, as the next test shows.
  EXPECT_FALSE(silent->acceptsAudio(0, 0));
  const auto refused = silent->scheduleAudio(audioBytes(sourceBlock(4, 2)), 4, 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error()), "Audio output was not enabled when DeckLink playback started");
}

TEST_F(OutputAudioTest, AcceptsAudioAndIsAudioActive) {
  auto withAudio = started(audioConfig(2, std::nullopt, false));
  auto otherCard = outputCard();
  // Both devices run at the same time, so the second card needs an id of its own.
  otherCard.persistentID = 2;
  auto withoutAudio = started(outputConfig(), otherCard);
  struct Case {
    std::int64_t rate, channels;
    bool with, without;
  } cases[] = {
      {48000, 2, true, false}, {44100, 2, false, false}, {48000, 6, false, false},
      {0, 0, false, true},     {-1, 2, false, true},     {48000, 0, false, true},
  };
  // With audio open, a device takes exactly its own rate and channel count. Without audio, it
  // takes only streams that carry none, meaning a rate or a count below 1; 44100 Hz stereo
  // therefore suits neither.
  for (const auto& c : cases) {
    EXPECT_EQ(withAudio->acceptsAudio(c.rate, c.channels), c.with) << c.rate << "/" << c.channels;
    EXPECT_EQ(withoutAudio->acceptsAudio(c.rate, c.channels), c.without) << c.rate << "/" << c.channels;
  }
  EXPECT_TRUE(withAudio->isAudioActive(48000));
  EXPECT_FALSE(withAudio->isAudioActive(44100));
  EXPECT_FALSE(withoutAudio->isAudioActive(48000));
  withAudio->stop();
  EXPECT_FALSE(withAudio->isAudioActive(48000));
}

TEST_F(OutputAudioTest, ChannelsAreMappedOntoTheOpenedOutput) {
  struct Case {
    const char* name;
    DeckLinkOutputConfig config;
    std::int64_t sourceChannels;
    std::optional<Tag> layout;
    std::int64_t opened;
    // Output channel o of frame f from the source frame.
    std::function<float(const float* frame, std::int64_t o)> expected;
  };
  const auto fiveOneTo8 = *DeckLinkAudioMix::make(Tag::mpeg51A, 8);
  const auto monoTo2 = *DeckLinkAudioMix::make(Tag::mono, 2);
  const auto mixed = [](const DeckLinkAudioMix& mix) {
    // The mix is captured by reference and has to outlive the case table. Outputs past the mix are
    // silent: 5.1 on 16 channels is mixed to 8, and channels 8 to 15 stay 0.
    return [&mix](const float* frame, std::int64_t o) -> float {
      if (o >= mix.outputChannels()) return 0;
      std::vector<float> out(static_cast<std::size_t>(mix.outputChannels()));
      mix.apply({frame, static_cast<std::size_t>(mix.inputChannels())}, out);
      return out[static_cast<std::size_t>(o)];
    };
  };
  // The cases cover the four routes: a channel by channel copy without a layout, a single channel
  // treated as mono, a mix narrower than the opened output, and equal counts passed through even
  // though the source names a layout.
  const Case cases[] = {
      {"stereo without layout on 8", audioConfig(8, std::nullopt, false), 2, std::nullopt, 8,
       [](const float* frame, std::int64_t o) { return o < 2 ? frame[o] : 0.0F; }},
      {"mono without layout on 2", audioConfig(2, std::nullopt, false), 1, std::nullopt, 2, mixed(monoTo2)},
      {"5.1 on 16", audioConfig(16, Tag::mpeg51A, false), 6, Tag::mpeg51A, 16, mixed(fiveOneTo8)},
      {"same count passes", audioConfig(6, std::nullopt, false), 6, Tag::mpeg51A, 6,
       [](const float* frame, std::int64_t o) { return frame[o]; }},
  };
  constexpr std::int64_t kFrames = 480;
  for (const auto& c : cases) {
    // A simulation of its own for each case, so the aired audio read below comes from this case
    // alone.
    dl::SimulatedDeckLink cardSim;
    sim.clearJournal();
    const auto index = cardSim.addDevice(outputCard());
    auto device = DeckLinkOutputDevice::create(c.config, QELDeckLinkDevice(cardSim.device(index)));
    ASSERT_TRUE(device->start().has_value()) << c.name;
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(device->schedule(bridgePicture(), ticks25(i * 1000), std::nullopt, {}, true), true);
    const auto source = sourceBlock(kFrames, c.sourceChannels);
    const auto written = device->scheduleAudio(audioBytes(source), kFrames, 0, 48000, c.sourceChannels, c.layout);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << describe(written.error());
    EXPECT_EQ(*written, kFrames) << c.name;
    // 480 frames at 48 kHz last 10 ms, so 200 ms of simulated time is ample for them to air.
    cardSim.advance(std::chrono::milliseconds(200));
    std::vector<std::int32_t> air;
    for (const auto& [time, block] : cardSim.airedAudio(index)) air.insert(air.end(), block.begin(), block.end());
    // The exact size shows that no frame was lost and no padding was added around the block.
    ASSERT_EQ(air.size(), static_cast<std::size_t>(kFrames * c.opened)) << c.name;
    // Steps of 97 check frames 0, 97, 194, 291 and 388, each on all opened channels.
    for (std::int64_t f = 0; f < kFrames; f += 97) {
      for (std::int64_t o = 0; o < c.opened; ++o) {
        const auto expected = onAir(c.expected(&source[static_cast<std::size_t>(f * c.sourceChannels)], o));
        // Allows one step of the 32-bit scale for rounding.
        EXPECT_NEAR(air[static_cast<std::size_t>(f * c.opened + o)], expected, 1) << c.name << " " << f << "/" << o;
      }
    }
  }

  // Six channels without a layout on a stereo output, nothing allowing a
  // discrete routing.
  auto stereo = started(audioConfig(2, std::nullopt, false));
  // Two channels on 8 were copied above without a layout, since nothing is lost that way. Six on 2
  // would drop four channels, so this is an error.
  const auto unmapped = stereo->scheduleAudio(audioBytes(sourceBlock(4, 6)), 4, 0, std::nullopt, 6, std::nullopt);
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(describe(unmapped.error()), "DeckLink cannot map 6-channel source audio to 2-channel output");
}

TEST_F(OutputAudioTest, AudioPathErrors) {
  auto card = outputCard();
  // The card takes at most 100 frames a call, which forces a short write for the 1601 frames
  // below.
  card.audioFramesPerCall = 100;
  auto device = started(audioConfig(2, std::nullopt, false), card);
  const auto bytes = audioBytes(sourceBlock(1601, 2));

  const auto partial = device->scheduleAudio(bytes, 1601, 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(std::get<BridgeError>(partial.error()),
            (BridgeError{"QELDeckLink", 13, "DeckLink accepted only 100 of 1601 audio frames"}));
  // With the sixth argument, the layout, a short write is a result and not an error: the caller
  // learns that 100 frames went in. The call with five arguments above reports the same event as
  // error 13.
  EXPECT_EQ(device->scheduleAudio(bytes, 1601, 100, std::nullopt, std::nullopt, std::nullopt), 100);

  const std::string tooSmall = "DeckLink audio buffer is smaller than the configured channel layout";
  // A stereo frame takes 2 * 4 = 8 bytes, so 16 bytes hold two frames and 1601 * 8 - 1 is one byte
  // short. Counts that are negative, zero or too large to multiply must end in the same error, not
  // wrap round to a size that seems to fit.
  struct Case {
    const char* name;
    std::size_t bytes;
    std::int64_t frames;
    std::optional<std::int64_t> rate, channels;
    std::string error;  // empty: nothing written, no error
  } cases[] = {
      {"short buffer", 1601 * 8 - 1, 1601, std::nullopt, std::nullopt, tooSmall},
      {"frame count beyond 32 bits", 16, std::int64_t{1} << 32, std::nullopt, 0, tooSmall},
      {"no channels", 16, 2, std::nullopt, 0, tooSmall},
      {"negative frames", 16, -1, std::nullopt, std::nullopt, tooSmall},
      {"huge channel count", 16, 2, std::nullopt, std::numeric_limits<std::int64_t>::max(), tooSmall},
      {"rate change", 16, 2, 44100, std::nullopt,
       "DeckLink audio is configured for 48000 Hz, but the stream changed to 44100 Hz; re-enable DeckLink output"},
      {"empty buffer", 0, 2, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> given(bytes.data(), c.bytes);
    const auto counted = device->scheduleAudio(given, c.frames, 0, c.rate, c.channels, std::nullopt);
    const auto thrown = device->scheduleAudio(given, c.frames, 0, c.rate, c.channels);
    // An empty buffer succeeds with nothing written, although it claims two frames. It has to be
    // recognised before the size check, which would refuse it.
    if (c.error.empty()) {
      EXPECT_EQ(counted, 0) << c.name;
      EXPECT_TRUE(thrown.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(counted.has_value()) << c.name;
    EXPECT_EQ(describe(counted.error()), c.error) << c.name;
    ASSERT_FALSE(thrown.has_value()) << c.name;
    EXPECT_EQ(describe(thrown.error()), c.error) << c.name;
  }

  EXPECT_TRUE(device->flushBufferedAudio().has_value());
  // Injected after a flush that worked, so the error can come only from the card's refusal.
  sim.injectFailure("FlushBufferedAudioSamples", dl::kResultFail);
  EXPECT_EQ(device->flushBufferedAudio().error(),
            DeckLinkOutputError::scheduleFailed("Could not flush queued DeckLink audio"));
  device->stop();
  // After stop, audio is dropped without an error: one form returns 0 and the other succeeds. That
  // differs from a running device whose audio never opened, which returns an error.
  EXPECT_EQ(device->scheduleAudio(bytes, 1601, 0, std::nullopt, std::nullopt, std::nullopt), 0);
  EXPECT_TRUE(device->scheduleAudio(bytes, 1601, 0, std::nullopt, std::nullopt).has_value());  // nothing happens
}

}  // namespace
}  // namespace qel::capture::device_test
