#include "audio/interleaved_pcm.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "audio_test_pcm.hpp"

namespace qel::audio {
namespace {

using test_pcm::bytesOfFloats;
using test_pcm::floatsOf;

TEST(InterleavedPcmConversion, AcceptsOnlyWholeFramesOfSixteenOrThirtyTwoBits) {
  struct Case {
    int bits;
    int channels;
    std::size_t bytes;
    std::optional<std::size_t> outputBytes;
  };
  const Case cases[] = {
      {16, 2, 4, 8},             // one stereo frame
      {16, 1, 3, std::nullopt},  // half a sample left over
      {16, 2, 2, std::nullopt},  // fewer samples than channels
      {24, 1, 6, std::nullopt},  // unsupported depths
      {8, 1, 2, std::nullopt},
      {16, 0, 4, std::nullopt},  // no channels
      {32, 2, 8, 8},
      {32, 2, 12, std::nullopt},  // a frame and a half
      {16, 2, 0, std::nullopt},   // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels, " << c.bytes << " bytes");
    const auto out =
        InterleavedPCM::float32Data(core::makeSharedBytes(std::vector<std::uint8_t>(c.bytes)), c.bits, c.channels);
    ASSERT_EQ(out.has_value(), c.outputBytes.has_value());
    if (out) {
      EXPECT_EQ(core::byteCount(*out), *c.outputBytes);
    }
  }
}

TEST(InterleavedPcmConversion, SixteenBitSamplesScaleByTwoToTheMinusFifteen) {
  const auto input = core::makeSharedBytes(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0xFF, 0x7F});
  const auto out = InterleavedPCM::float32Data(input, 16, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(floatsOf(core::bytesOf(*out)), (std::vector<float>{0.0f, 0.5f, -1.0f, 0.999969482421875f}));
}

TEST(InterleavedPcmConversion, ThirtyTwoBitInputIsTheSameBuffer) {
  const auto input = test_pcm::sharedFloats({0.25f, -0.5f});
  const auto out = InterleavedPCM::float32Data(input, 32, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), input.get());
}

// Mono frames make the order of the mirrored gap easy to read.
void splice(std::vector<float>& destination, const std::vector<float>& tail, std::int64_t gap, std::int64_t tailFrames,
            std::int64_t fade, std::int64_t progress, std::size_t sourceFrames, int channels = 1) {
  auto bytes = bytesOfFloats(destination);
  const auto tailBytes = bytesOfFloats(tail);
  const std::vector<std::uint8_t> source(sourceFrames * static_cast<std::size_t>(channels) * 4);
  InterleavedPCM::writeSplice(bytes, tailBytes, gap, tailFrames, channels, fade, progress, source,
                              static_cast<std::size_t>(channels) * 4);
  destination = floatsOf(bytes);
}

TEST(InterleavedPcmSplice, GapMirrorsTheTailFromItsLastFrame) {
  std::vector<float> destination(5, 9.0f);
  splice(destination, {1.0f /*A*/, 2.0f /*B*/}, 5, 2, 0, 0, 0);
  EXPECT_EQ(destination, (std::vector<float>{2, 1, 1, 2, 2}));  // B A A B B
}

TEST(InterleavedPcmSplice, FadesNewAudioInFromTheLastFrameSent) {
  struct Case {
    const char* name;
    std::vector<float> destination;  // new audio N0… already in place
    std::int64_t gap;
    std::int64_t fade;
    std::int64_t progress;
    std::size_t sourceFrames;
    std::vector<float> expected;
  };
  const float x = 8.0f;  // the tail's last frame
  const Case cases[] = {
      {"whole fade", {4, 4, 4, 4}, 0, 4, 0, 4, {0.75f * x + 0.25f * 4, 0.5f * x + 0.5f * 4, 0.25f * x + 0.75f * 4, 4}},
      {"halfway: weights 3/4 and 4/4", {4, 4, 4, 4}, 0, 4, 2, 4, {0.25f * x + 0.75f * 4, 4, 4, 4}},
      {"short source bounds the fade", {4, 4, 4, 4}, 0, 4, 0, 1, {0.75f * x + 0.25f * 4, 4, 4, 4}},
      // After a gap the fade starts from the last filled frame (the tail's first).
      {"after a gap", {0, 0, 4, 4}, 2, 2, 0, 2, {x, 1, 0.5f * 1 + 0.5f * 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> destination = c.destination;
    splice(destination, {1.0f, x}, c.gap, 2, c.fade, c.progress, c.sourceFrames);
    EXPECT_EQ(destination, c.expected);
  }
}

TEST(InterleavedPcmSplice, BrokenPreconditionsAreCheckedNotTrusted) {
  // A gap without a tail frame is silence (no division by a zero-frame tail).
  std::vector<float> destination(4, 9.0f);
  splice(destination, {}, 3, 0, 0, 0, 0);
  EXPECT_EQ(destination, (std::vector<float>{0, 0, 0, 9}));

  // A progress at or past the fade length fades nothing.
  for (const std::int64_t progress : {4, 5, -1}) {
    destination = {4, 4};
    splice(destination, {8.0f}, 0, 1, 4, progress, 2);
    EXPECT_EQ(destination, (std::vector<float>{4, 4})) << progress;
  }

  // A tail shorter than claimed is read only where it holds frames, and a
  // gap longer than the destination writes nothing past its end.
  destination = std::vector<float>(3, 9.0f);
  splice(destination, {1.0f, 2.0f}, 10, 50, 4, 0, 4);
  EXPECT_EQ(destination, (std::vector<float>{2, 1, 1}));

  // A frame size that does not match the channel count writes nothing.
  auto bytes = bytesOfFloats({5, 5});
  InterleavedPCM::writeSplice(bytes, bytesOfFloats({1}), 2, 1, 1, 0, 0, {}, 8);
  EXPECT_EQ(floatsOf(bytes), (std::vector<float>{5, 5}));
}

TEST(InterleavedPcmSplice, EveryChannelMirrorsAndFadesTogether) {
  // Stereo tail (A, B), gap 1, fade 2 over new stereo frames.
  std::vector<float> destination{0, 0, 4, 6, 4, 6};
  splice(destination, {1, -1, 2, -2}, 1, 2, 2, 0, 2, 2);
  EXPECT_EQ(destination, (std::vector<float>{2, -2, 0.5f * 2 + 0.5f * 4, 0.5f * -2 + 0.5f * 6, 4, 6}));
}

}  // namespace
}  // namespace qel::audio
