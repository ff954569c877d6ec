// The audio options refuse what a format cannot carry, each with one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/publish_options.hpp"

namespace qel::publish {
namespace {

// Feeds parseCommandLine a table of argument lists that must each fail with exit status 2 and a
// telling message, then one list that must pass and land in the parsed options.
TEST(PublishAudioFormatTest, AudioOptionsRefuseWhatTheFormatCannotCarry) {
  struct Case {
    std::vector<std::string> arguments;
    // Compared as a prefix, so a message may go on after this text.
    const char* messageStart;
  };
  // Where no codec is named the default applies: 44100 alone is refused as an opus rate, while
  // 32000 is refused as a rate.
  const std::vector<Case> cases{
      {{"--audio-codec", "mp3"}, "unknown audio codec: mp3"},
      {{"--audio-rate", "32000"}, "unsupported audio rate 32000"},
      {{"--audio-rate", "fast"}, "invalid --audio-rate value: fast"},
      {{"--audio-rate", "44100"}, "opus is sent at 48000 Hz only"},
      {{"--audio-codec", "aac", "--channels", "8"}, "aac carries 1 to 6 channels, not 8"},
      {{"--audio-codec", "aac", "--audio-bitrate", "1000"}, "aac cannot be sent at 1000 b/s"},
      {{"--audio-codec"}, "unknown option or missing value: --audio-codec"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments);
    // Stops here on a success, since error() may only be read when there is no value.
    ASSERT_FALSE(parsed.has_value()) << c.messageStart;
    EXPECT_EQ(parsed.error().exitStatus, 2);
    EXPECT_TRUE(parsed.error().message.starts_with(c.messageStart)) << parsed.error().message;
  }
  // Pairs a rate opus refuses with more channels than the 6 aac carries.
  const auto pcm = parseCommandLine({"--audio-codec", "pcm24", "--audio-rate", "44100", "--channels", "16"});
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message;
  EXPECT_EQ(pcm->options->audioCodec, PublishAudioCodec::pcm24);
  EXPECT_EQ(pcm->options->audioSampleRate, 44100);
  EXPECT_NE(helpText().find("--audio-codec"), std::string::npos);
}

}  // namespace
}  // namespace qel::publish
