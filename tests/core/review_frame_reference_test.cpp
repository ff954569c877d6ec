/*
 * Checks the JSON form of a review frame's reference and of the captured frame that wraps it with
 * a base64 image. One constant reference seeds the tests: withFrame derives copies with a new time
 * and size, toJson writes them, and fromJson must give back an equal value or an error. The
 * failure tests start from valid JSON and damage one member at a time, so a refusal can be traced
 * to that member.
 */
#include "core/review_frame_reference.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/captured_session_review_frame.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {
namespace {

using platform::Json;
using platform::JsonError;

// The frame rate is a fraction, 24000/1001 or about 23.976 frames per second, which a rounded
// decimal could not hold exactly. The media time "0" is text even here.
const ReviewFrameReference kReference{"stream-7", "2024-05-01T10:00:00Z", "Grade A", "0", 24000, 1001, 1920, 1080};

TEST(ReviewFrameReferenceTest, WithFrameReplacesTimeAndSizeOnly) {
  const auto moved = kReference.withFrame(1'500'000, 3840, 2160);
  EXPECT_EQ(moved.mediaTimeUs, "1500000");
  EXPECT_EQ(moved.sourceWidth, 3840);
  EXPECT_EQ(moved.sourceHeight, 2160);
  EXPECT_EQ(moved.streamId, kReference.streamId);
  EXPECT_EQ(moved.streamStartTime, kReference.streamStartTime);
  EXPECT_EQ(moved.sourceName, kReference.sourceName);
  EXPECT_EQ(moved.rateNumerator, 24000);
  EXPECT_EQ(moved.rateDenominator, 1001);

  // The time is printed as plain signed decimal, and the two int64 limits must come through
  // without overflow or lost digits.
  EXPECT_EQ(kReference.withFrame(-42, 1, 1).mediaTimeUs, "-42");
  EXPECT_EQ(kReference.withFrame(0, 1, 1).mediaTimeUs, "0");
  EXPECT_EQ(kReference.withFrame(std::numeric_limits<std::int64_t>::min(), 1, 1).mediaTimeUs, "-9223372036854775808");
  EXPECT_EQ(kReference.withFrame(std::numeric_limits<std::int64_t>::max(), 1, 1).mediaTimeUs, "9223372036854775807");
}

TEST(ReviewFrameReferenceTest, MediaTimeTravelsAsAString) {
  const auto json = kReference.withFrame(1'500'000, 1920, 1080).toJson();
  EXPECT_EQ(json, Json::parse(R"({"streamId":"stream-7","streamStartTime":"2024-05-01T10:00:00Z",
      "sourceName":"Grade A","mediaTimeUs":"1500000","rateNumerator":24000,"rateDenominator":1001,
      "sourceWidth":1920,"sourceHeight":1080})"));
  EXPECT_EQ(ReviewFrameReference::fromJson(json), kReference.withFrame(1'500'000, 1920, 1080));

  // A bare number is refused even when its value is right. Text keeps the full 64-bit range, while
  // JSON readers that hold numbers as doubles are exact only up to 2^53.
  auto numeric = json;
  numeric["mediaTimeUs"] = 1500000;
  const auto read = ReviewFrameReference::fromJson(numeric);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, JsonError::Kind::typeMismatch);
}

TEST(ReviewFrameReferenceTest, ReadingFailsOnAMissingOrMistypedMember) {
  const Json valid = kReference.toJson();
  for (const auto& key : {"streamId", "streamStartTime", "sourceName", "mediaTimeUs", "rateNumerator",
                          "rateDenominator", "sourceWidth", "sourceHeight"}) {
    auto missing = valid;
    missing.erase(key);
    const auto read = ReviewFrameReference::fromJson(missing);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().kind, JsonError::Kind::keyNotFound) << key;
  }
  // None of these values may be coerced: "24000" is not parsed, true does not become 1, and 1080.5
  // is not cut to 1080.
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
           {"streamId", 7}, {"rateNumerator", "24000"}, {"sourceWidth", true}, {"sourceHeight", 1080.5}}) {
    auto wrong = valid;
    wrong[key] = value;
    EXPECT_FALSE(ReviewFrameReference::fromJson(wrong)) << key;
  }
}

// FF D8 FF encodes to "/9j/" and the single byte left over, E0, to "4A==", so the padding is kept.
// An empty image is valid and gives empty text.
TEST(CapturedSessionReviewFrameTest, StoresTheImageAsBase64) {
  const std::vector<std::uint8_t> image{0xFF, 0xD8, 0xFF, 0xE0};
  const auto frame = CapturedSessionReviewFrame::make(kReference, image);
  EXPECT_EQ(frame.reference, kReference);
  EXPECT_EQ(frame.imageBase64, "/9j/4A==");
  EXPECT_EQ(CapturedSessionReviewFrame::make(kReference, {}).imageBase64, "");
}

TEST(CapturedSessionReviewFrameTest, RoundTripsThroughJson) {
  const std::vector<std::uint8_t> image{1, 2, 3, 4, 5};
  const auto frame = CapturedSessionReviewFrame::make(kReference.withFrame(99, 640, 360), image);
  const auto json = frame.toJson();
  EXPECT_EQ(json.size(), 2u);
  EXPECT_TRUE(json.at("reference").is_object());
  EXPECT_EQ(json.at("imageBase64"), "AQIDBAU=");

  const auto read = CapturedSessionReviewFrame::fromJson(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, frame);
  EXPECT_EQ(read->toJson(), json);
}

TEST(CapturedSessionReviewFrameTest, ReadingFailsWithoutBothMembers) {
  const Json json = CapturedSessionReviewFrame::make(kReference, std::vector<std::uint8_t>{1}).toJson();
  for (const auto& key : {"reference", "imageBase64"}) {
    auto missing = json;
    missing.erase(key);
    EXPECT_FALSE(CapturedSessionReviewFrame::fromJson(missing)) << key;
  }
  // The inner reader's error must carry the outer key, so its path leads from the root of the
  // frame to the missing member.
  auto badReference = json;
  badReference["reference"].erase("sourceName");
  const auto read = CapturedSessionReviewFrame::fromJson(badReference);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path, "reference.sourceName");

  auto numericImage = json;
  numericImage["imageBase64"] = 1;
  EXPECT_FALSE(CapturedSessionReviewFrame::fromJson(numericImage));
}

}  // namespace
}  // namespace qel::core
