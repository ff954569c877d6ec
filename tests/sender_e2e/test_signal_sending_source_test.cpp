// The test signal opened as a sending source: the pattern at the size and
// rate asked for, drawn in the encoder's own pixel format, a tone beside it
// when asked for, and a pattern that cannot be drawn refused in one line.
#include "services/streamer/test_signal_sending_source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::services::streamer {
namespace test_signal_sending_source_test {

// Leaves width, height and frame rate unset, so a test can tell what the opener fills in from the
// request and what it carries over from this configuration.
core::VideoEncoderConfig encoding() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.bitDepth = core::BitDepth::bit10;
  config.chromaSubsampling = core::ChromaSubsampling::yuv422;
  config.signalRange = core::SignalRange::full;
  config.bitrate = 4'000'000;
  config.keyframeInterval = 50;
  config.maxPendingFrames = 3;
  return config;
}

TEST(TestSignalSendingSourceTest, DrawsThePatternAsAskedInTheEncodersOwnPixels) {
  // Both runs below get these same settings. The rate and layout differ from nothing the test sets
  // elsewhere, so a tone at 44,100 Hz with six channels can be traced to them.
  const core::AudioEncodingSettings aac{.format = core::AudioFormat::aac,
                                        .channelLayout = core::AudioChannelLayout::surround51,
                                        .sampleRate = 44'100,
                                        .bitrate = 192'000,
                                        .quality = 0};
  // The silent run still passes audio settings. It shows that the tone alone decides whether there
  // is sound: without it, both the audio source and the reported audio settings must be absent.
  for (const bool tone : {true, false}) {
    SCOPED_TRACE(tone ? "with a tone" : "silent");
    const auto source = openTestSignalSendingSource({.pattern = "75% Bars",
                                                     .width = 640,
                                                     .height = 360,
                                                     .frameRate = 50,
                                                     .encoding = encoding(),
                                                     .tone = tone ? std::optional(TestSignalTone{}) : std::nullopt,
                                                     .audio = aac});
    ASSERT_TRUE(source.has_value()) << source.error();
    // The whole configuration is compared, so just these three fields may differ from what was
    // passed in; a lost bitrate, signal range or keyframe interval fails the test too.
    auto expected = encoding();
    expected.width = 640;
    expected.height = 360;
    expected.frameRate = 50;
    EXPECT_EQ(source->videoConfig, expected);
    const auto info = source->video->sourceInfo();
    ASSERT_TRUE(info.has_value());
    // Taken from the configuration instead of written out, so the expectation follows any change
    // to encoding().
    EXPECT_EQ(info->pixelFormat, expected.pixelFormat());
    EXPECT_EQ(info->width, 640);
    EXPECT_EQ(info->frameRate, 50);
    EXPECT_EQ(source->description, "test signal 75% Bars");
    EXPECT_FALSE(source->connect) << "it never ends and never changes";
    // An assertion that stops the test, because the branch below dereferences the audio source.
    ASSERT_EQ(source->audio != nullptr, tone);
    if (tone) {
      EXPECT_EQ(source->audio->sampleRate(), 44'100);
      // Surround 5.1 is five full channels and one low-frequency channel, six in all.
      EXPECT_EQ(source->audio->channelCount(), 6);
      EXPECT_EQ(source->audioSettings, aac);
    } else {
      EXPECT_EQ(source->audioSettings, std::nullopt);
    }
  }
}

TEST(TestSignalSendingSourceTest, APatternThatCannotBeDrawnIsRefusedInOneLine) {
  struct Case {
    std::string pattern;
    std::int64_t width;
    std::string error;
  };
  // The first case fails on its name: "Bars" is part of two listed names but equal to none. The
  // second has a listed name and fails on its width. The texts are compared in full, so adding,
  // renaming or reordering patterns changes the first one.
  const Case cases[] = {
      {"Bars", 640,
       "cannot open test signal Bars: no such pattern (SMPTE Bars, BT.2111 HDR, 75% Bars, Ramp, 50% Gray)"},
      {"SMPTE Bars", 8,
       "cannot open test signal SMPTE Bars: A width of 8 pixels leaves the bars of the SMPTE Bars pattern zero "
       "pixels wide"},
  };
  for (const auto& c : cases) {
    const auto source = openTestSignalSendingSource({.pattern = c.pattern,
                                                     .width = c.width,
                                                     .height = 360,
                                                     .frameRate = 25,
                                                     .encoding = encoding(),
                                                     .tone = std::nullopt,
                                                     .audio = {}});
    // Stops here if the source opened, since there is then no error to read below.
    ASSERT_FALSE(source.has_value()) << c.pattern;
    EXPECT_EQ(source.error(), c.error);
  }
}

}  // namespace test_signal_sending_source_test
}  // namespace qel::services::streamer
