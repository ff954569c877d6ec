// The NDI output wrapper over the stand-in runtime: names, start and stop,
// counters, audio shapes and the colour names.
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi_output_sender.hpp"
#include "ndi_test_runtime.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {
namespace {

using platform::MediaTime;
using testing_ndi::freshFakeRuntime;

std::span<const std::byte> bytesOf(const std::vector<float>& samples, std::size_t count) {
  return std::as_bytes(std::span(samples)).first(count);
}

// Names are trimmed at both ends and keep their inner spaces; the default applies only when
// nothing is left after trimming.
TEST(NdiOutputSender, ABlankNameBecomesTheDefaultSource) {
  EXPECT_EQ(NDIOutputSender("   ").sourceName(), "QEL Reference");
  EXPECT_EQ(NDIOutputSender("\n Stage A\t").sourceName(), "Stage A");
}

TEST(NdiOutputSender, CountsFramesFromEachStartAndKeepsThemAfterAStop) {
  const auto& fake = freshFakeRuntime();
  NDIOutputSender output("Stage", false, true);
  const auto picture = *platform::PixelBuffer::create(platform::fourCC("2vuy"), 4, 2);
  const auto unsupported = *platform::PixelBuffer::create(platform::fourCC("v210"), 48, 2);
  // Eight floats make 32 bytes. The 16 bytes sent below are four floats, which is two stereo
  // frames, hence the two samples per channel expected in the snapshot.
  const std::vector<float> samples(8, 0.5F);

  output.sendVideo(picture, MediaTime::invalid(), 25, 1, std::nullopt);  // stopped: ignored
  EXPECT_EQ(output.statistics(), (NDIOutputStatistics{0, 0, 0}));
  ASSERT_TRUE(output.start().has_value());
  output.sendVideo(picture, MediaTime::invalid(), 25, 1, std::nullopt);
  output.sendVideo(unsupported, MediaTime::invalid(), 25, 1, std::nullopt);  // dropped, still counted
  ASSERT_TRUE(output.start().has_value());                                   // already running: counters go on
  ASSERT_TRUE(output.sendAudio(bytesOf(samples, 16), 48000, 2, MediaTime::invalid()).has_value());
  fake.setConnections(2);
  // The fields are video frames, audio frames and connections. Both pictures sent while running
  // count, the one sent before the start does not, and the second start has reset nothing.
  EXPECT_EQ(output.statistics(), (NDIOutputStatistics{2, 1, 2}));

  output.stop();
  // Stopped: the counters stay and the runtime is not asked.
  fake.setConnections(5);
  EXPECT_EQ(output.statistics(), (NDIOutputStatistics{2, 1, 0}));
  // A start from the stopped state clears both frame counters, while the connection count is read
  // from the runtime again and so shows 5.
  ASSERT_TRUE(output.start().has_value());
  EXPECT_EQ(output.statistics(), (NDIOutputStatistics{0, 0, 5}));

  const auto seen = fake.snapshot();
  // Three starts succeeded but only two senders exist, since the start made while running created
  // none.
  ASSERT_EQ(seen.sends.size(), 2U);
  EXPECT_EQ(seen.sends[0].name, "Stage");
  EXPECT_FALSE(seen.sends[0].clockVideo);
  EXPECT_TRUE(seen.sends[0].clockAudio);
  EXPECT_EQ(seen.videoFrames.size(), 1U);
  ASSERT_EQ(seen.audioFrames.size(), 1U);
  EXPECT_EQ(seen.audioFrames[0].frame.samples, 2);
  EXPECT_EQ(seen.audioFrames[0].frame.channels, 2);
}

// The sender is never started here, so the refusals show that the shape is checked before the
// running state.
TEST(NdiOutputSender, RefusesAudioThatIsNotWholeFloatFrames) {
  freshFakeRuntime();
  NDIOutputSender output("Stage");
  const std::vector<float> samples(8, 0.0F);
  struct Shape {
    std::size_t bytes;
    std::int64_t rate;
    std::int64_t channels;
  };
  // The sum is made in 64 bits, so it gives 2147483648, the first value beyond a 32-bit integer,
  // without overflowing.
  constexpr std::int64_t kTooLarge = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  // Seven bytes are not whole floats, four bytes are one float and so half a stereo frame, and an
  // empty buffer is refused although zero divides evenly. The other rows have enough data but a
  // rate or channel count that is zero, negative or too large.
  for (const auto& [bytes, rate, channels] : std::vector<Shape>{{7, 48000, 2},
                                                                {4, 48000, 2},
                                                                {0, 48000, 1},
                                                                {16, 0, 2},
                                                                {16, 48000, 0},
                                                                {16, -1, 2},
                                                                {16, kTooLarge, 2},
                                                                {16, 48000, kTooLarge}}) {
    SCOPED_TRACE(std::to_string(bytes) + " " + std::to_string(rate) + " " + std::to_string(channels));
    const auto result = output.sendAudio(bytesOf(samples, bytes), rate, channels, MediaTime::invalid());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NDIOutputError::invalidAudioFormat());
    EXPECT_EQ(result.error().description(), "NDI audio must contain interleaved Float32 samples");
  }
  // A good shape while stopped is no error, and nothing is sent.
  EXPECT_TRUE(output.sendAudio(bytesOf(samples, 16), 48000, 2, MediaTime::invalid()).has_value());
  EXPECT_EQ(output.statistics().audioFrames, 0);
}

TEST(NdiOutputSender, ReportsTheRuntimeAndAStartTheRuntimeRefuses) {
  freshFakeRuntime();
  EXPECT_EQ(NDIOutputSender::runtimeStatus(), (NDIOutputRuntimeStatus{true, "fake 6.0", std::nullopt}));
  NDIOutputSender refused("refuse");
  const auto started = refused.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().description(), "NDI output failed to start: Failed to create NDI sender");
  EXPECT_EQ(NDIOutputError::runtimeUnavailable("unknown error").description(),
            "NDI runtime unavailable: unknown error");
}

TEST(NdiOutputSender, ColourNamesBecomeTheElementsAttributes) {
  struct Case {
    const char* primaries;
    const char* transfer;
    const char* matrix;
    bool fullRange;
    const char* expected;
  };
  // Known names match whatever their case, outer spaces or hyphens: "Display-P3 " becomes
  // display_p3. Empty and unspecified values leave their attribute out. Unknown names pass through
  // as given apart from escaping, so " Linear " keeps its spaces and "custom&" becomes
  // "custom&amp;". The range is written in every row.
  const std::vector<Case> cases = {
      {"Display-P3 ", "SMPTE2084", "BT2020NCL", false,
       R"(<ndi_color_info transfer="bt_2100_pq" matrix="bt_2020" primaries="display_p3" range="limited"/>)"},
      {"rec709", "ARIB-STD-B67", "", true,
       R"(<ndi_color_info transfer="bt_2100_hlg" primaries="bt_709" range="full"/>)"},
      {" Unspecified", " Linear ", "smpte170m", false,
       R"(<ndi_color_info transfer=" Linear " matrix="bt_601" range="limited"/>)"},
      {"BT2020", "bt2020-10", "bt2020_ncl", false,
       R"(<ndi_color_info transfer="bt_2020" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {"bt470bg", "IEC61966-2-1", "rec709", true,
       R"(<ndi_color_info transfer="srgb" matrix="bt_709" primaries="bt_601" range="full"/>)"},
      {"\"odd\"", "bt601", "custom&", false,
       R"(<ndi_color_info transfer="bt_601" matrix="custom&amp;" primaries="&quot;odd&quot;" range="limited"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(NDIOutputSender::colorMetadataXML(c.primaries, c.transfer, c.matrix, c.fullRange), c.expected);
  }
}

}  // namespace
}  // namespace qel::capture
