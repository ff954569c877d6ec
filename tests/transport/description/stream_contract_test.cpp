/*
 * Checks the rules that hold a stream description against its media policy, its room type and the
 * values found in the video itself. Policy violations come back as an ordered list of texts, while
 * differences from the actual video come back as a set of bits that can be combined. Profile
 * labels and decoding from encoded text are tested beside them. One helper builds the
 * descriptions, so a test states just the values it is about.
 */
#include "transport/description/stream_contract.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qel::transport {
namespace {

using core::MediaPolicy;
using core::SessionType;
using StreamContract::ValidationIssue;

// The width, frame rate, codec and the absence of audio are fixed here. The policy is independent
// of the other arguments, so a description can deliberately break the policy it carries.
StreamMetadata description(std::int64_t bitDepth, std::int64_t height, ChromaSubsampling chroma, std::int64_t bitrate,
                           std::optional<MediaPolicy> policy) {
  return StreamMetadata{
      .streamId = "S",
      .name = "Reel",
      .video = VideoConfig(SMVideoCodec::h265, 1920, height, 25, 1, bitDepth, chroma, false, false, bitrate,
                           ColorConfig::rec709()),
      .audio = AudioConfig::none(),
      .mediaPolicy = std::move(policy),
  };
}

MediaPolicy colourPolicy() { return MediaPolicy::standard(SessionType::colour); }

TEST(StreamContract, NoPolicyNoMessages) {
  // The values are far above the limits used in the next test, and neither call reports them: with
  // no policy there is nothing to compare, not even the room type.
  const StreamMetadata metadata = description(16, 8640, ChromaSubsampling::yuv444, 1'000'000'000, std::nullopt);
  EXPECT_TRUE(StreamContract::violations(metadata, SessionType::editorial).empty());
  EXPECT_TRUE(StreamContract::violations(metadata, std::nullopt).empty());
}

TEST(StreamContract, Messages) {
  // Lowering maxHeight and effectiveMaxBitrate leaves the policy a match for contract v1, so the
  // capped cases expect no contract message. Changing the allowed chroma or maxBitDepth, as the
  // next two policies do, breaks that match and adds the message.
  MediaPolicy capped = colourPolicy();
  capped.maxHeight = 1080;
  capped.effectiveMaxBitrate = 50'000'000;
  MediaPolicy narrowChroma = colourPolicy();
  narrowChroma.allowedChromaSubsampling = {core::ChromaSubsampling::yuv420, core::ChromaSubsampling::yuv422};
  MediaPolicy deep = colourPolicy();
  deep.maxBitDepth = 8;

  struct Case {
    const char* label;
    StreamMetadata metadata;
    std::optional<SessionType> roomType;
    std::vector<std::string> expected;
  };
  // Whole lists are compared, so the order of the messages is part of the rule: room type, then
  // contract, then the single limits, with height before bitrate. Limits are inclusive: 1080 lines
  // at 50,000,000 pass the capped policy, while 2160 lines at 60,000,000 give two messages.
  const std::vector<Case> cases{
      {"within the standard",
       description(10, 2160, ChromaSubsampling::yuv444, 90'000'000, colourPolicy()),
       SessionType::colour,
       {}},
      {"room type",
       description(10, 1080, ChromaSubsampling::yuv420, 1, colourPolicy()),
       SessionType::editorial,
       {"room type colour does not match editorial"}},
      {"no room type given", description(10, 1080, ChromaSubsampling::yuv420, 1, colourPolicy()), std::nullopt, {}},
      {"bit depth",
       description(12, 1080, ChromaSubsampling::yuv420, 1, colourPolicy()),
       std::nullopt,
       {"bit depth 12 exceeds 10"}},
      {"height and bitrate",
       description(10, 2160, ChromaSubsampling::yuv420, 60'000'000, capped),
       std::nullopt,
       {"height 2160 exceeds 1080", "target bitrate 60000000 exceeds effective ceiling 50000000"}},
      {"equal values pass", description(10, 1080, ChromaSubsampling::yuv420, 50'000'000, capped), std::nullopt, {}},
      {"chroma",
       description(10, 1080, ChromaSubsampling::yuv444, 1, narrowChroma),
       std::nullopt,
       {"media policy does not match contract v1", "chroma 4:4:4 is not allowed"}},
      {"in table order",
       description(10, 2160, ChromaSubsampling::yuv420, 1, deep),
       SessionType::editorial,
       {"room type colour does not match editorial", "media policy does not match contract v1",
        "bit depth 10 exceeds 8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamContract::violations(c.metadata, c.roomType), c.expected) << c.label;
  }
}

TEST(StreamContract, ValidationIssues) {
  const StreamMetadata metadata = description(10, 1080, ChromaSubsampling::yuv422, 1, std::nullopt);
  using core::VideoCodec;
  EXPECT_EQ(StreamContract::validationIssues(metadata, VideoCodec::hevc, 10, "4:2:2", 1920, 1080).rawValue(), 0u);
  // There is no tolerance for a slightly larger picture: 8 extra lines are already a mismatch.
  EXPECT_EQ(StreamContract::validationIssues(metadata, VideoCodec::hevc, 10, "4:2:2", 1920, 1088),
            ValidationIssue::dimensionsMismatch);
  // The bits are codec 1, bit depth 2, chroma 4 and dimensions 8. Here the first three differ and
  // the size agrees, so the sum is 7.
  EXPECT_EQ(StreamContract::validationIssues(metadata, VideoCodec::h264, 8, "4:2:0", 1920, 1080).rawValue(), 7u);
  // Unknown chroma texts count as 4:2:0, AV1 as HEVC.
  StreamMetadata av1 = description(10, 1080, ChromaSubsampling::yuv420, 1, std::nullopt);
  av1.video.codec = SMVideoCodec::av1;
  EXPECT_TRUE(StreamContract::validationIssues(av1, VideoCodec::hevc, 10, "4:1:1", 1920, 1080).isEmpty());
  // Negative sizes count as 0.
  StreamMetadata negative = av1;
  // A width of -5 is compared as 0 and therefore agrees with the actual width of 0 passed below.
  negative.video.width = -5;
  EXPECT_TRUE(StreamContract::validationIssues(negative, VideoCodec::hevc, 10, "4:2:0", 0, 1080).isEmpty());
}

TEST(StreamContract, ValidationIssuesOfNumbersBeyondTheComparedFields) {
  StreamMetadata metadata = description(10, 1080, ChromaSubsampling::yuv420, 1, std::nullopt);
  metadata.video.width = std::int64_t{1} << 32 | 1920;  // 1920 once cut to 32 bits
  // The low 32 bits of this value are 10, the depth passed below, so a comparison after narrowing
  // would miss the difference.
  metadata.video.bitDepth = (std::int64_t{1} << 32) + 10;
  EXPECT_EQ(StreamContract::validationIssues(metadata, core::VideoCodec::hevc, 10, "4:2:0", 1920, 1080),
            (ValidationIssue{ValidationIssue::bitDepthMismatch, ValidationIssue::dimensionsMismatch}));
  // The two ends of the 64-bit range must be reported as plain mismatches as well: 2 for the bit
  // depth plus 8 for the dimensions is 10.
  metadata.video.width = std::numeric_limits<std::int64_t>::max();
  metadata.video.bitDepth = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(StreamContract::validationIssues(metadata, core::VideoCodec::hevc, 10, "4:2:0", 1920, 1080).rawValue(),
            10u);
}

TEST(StreamContract, ValidationIssueSetOperations) {
  const ValidationIssue codec = ValidationIssue::codecMismatch;
  const ValidationIssue both{ValidationIssue::codecMismatch, ValidationIssue::chromaMismatch};
  EXPECT_EQ(both.rawValue(), 5u);
  EXPECT_TRUE(both.contains(codec));
  EXPECT_TRUE(codec.isSubset(both));
  EXPECT_TRUE(both.isSuperset(codec));
  EXPECT_TRUE(codec.isDisjoint(ValidationIssue::dimensionsMismatch));
  EXPECT_EQ(both.subtracting(codec), ValidationIssue::chromaMismatch);
  // The shared chroma bit cancels out: 5 and 6 differ in the bits 1 and 2, which are codec and bit
  // depth.
  EXPECT_EQ(
      both.symmetricDifference(ValidationIssue{ValidationIssue::chromaMismatch, ValidationIssue::bitDepthMismatch}),
      (ValidationIssue{ValidationIssue::codecMismatch, ValidationIssue::bitDepthMismatch}));
  // The raw value 12 stands for chroma and dimensions, of which the set 5 has just chroma.
  EXPECT_EQ(both.intersection(ValidationIssue(12)), ValidationIssue::chromaMismatch);
  EXPECT_EQ(codec.unionWith(ValidationIssue::dimensionsMismatch).rawValue(), 9u);
  ValidationIssue changing;
  EXPECT_TRUE(changing.isEmpty());
  changing.insert(ValidationIssue::bitDepthMismatch);
  changing.remove(ValidationIssue::bitDepthMismatch);
  EXPECT_TRUE(changing.isEmpty());
}

TEST(StreamContract, ProfileLabels) {
  using core::ChromaSubsampling;
  using core::VideoCodec;
  struct Case {
    VideoCodec codec;
    std::int64_t bitDepth;
    ChromaSubsampling chroma;
    std::string_view label;
  };
  // Combinations without a label of their own fall back to main8_420, as H.264 at 10 bits or with
  // 4:2:2 does. For HEVC the depth is a threshold at 10: 9 counts as 8, and 12 counts as 10. The
  // depth of 2^40 has low 32 bits of zero, so it would be labelled as 8 bits if it were narrowed
  // first.
  const std::vector<Case> cases{
      {VideoCodec::h264, 8, ChromaSubsampling::yuv444, "avc444_8"},
      {VideoCodec::h264, 10, ChromaSubsampling::yuv420, "main8_420"},
      {VideoCodec::h264, 8, ChromaSubsampling::yuv422, "main8_420"},
      {VideoCodec::hevc, 10, ChromaSubsampling::yuv420, "main10_420"},
      {VideoCodec::hevc, 9, ChromaSubsampling::yuv420, "main8_420"},
      {VideoCodec::hevc, 10, ChromaSubsampling::yuv422, "rext422_10"},
      {VideoCodec::hevc, 8, ChromaSubsampling::yuv422, "rext422_8"},
      {VideoCodec::hevc, 12, ChromaSubsampling::yuv444, "rext444_10"},
      {VideoCodec::hevc, 8, ChromaSubsampling::yuv444, "rext444_8"},
      {VideoCodec::hevc, std::int64_t{1} << 40, ChromaSubsampling::yuv444, "rext444_10"},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamContract::profileLabel(c.codec, c.bitDepth, c.chroma), c.label);
}

TEST(StreamContract, DecodesWithTheDescriptionReader) {
  // The bytes handed to the decoder point into this string, so it has to outlive the call.
  const std::string text = *description(10, 1080, ChromaSubsampling::yuv420, 1, colourPolicy()).encodedText();
  auto decoded =
      StreamContract::decodeStreamMetadata({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // A failed decode has to end the test here, because the next line dereferences the result.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->mediaPolicy, colourPolicy());
  // Empty input gives an empty result, not a default description.
  EXPECT_FALSE(StreamContract::decodeStreamMetadata({}));
}

}  // namespace
}  // namespace qel::transport
