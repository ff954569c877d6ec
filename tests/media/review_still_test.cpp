#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/review_reference_attachment.hpp"
#include "media/review_texture_capture.hpp"
#include "platform/data/base64.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {
namespace {

using platform::ColorSpace;
using platform::image::FloatImage;
using platform::image::Image;

core::ReviewFrameReference reviewStillReference(std::int64_t width, std::int64_t height) {
  return {"stream-1", "2026-12-14T00:00:00Z", "Camera A", "1234567", 24000, 1001, width, height};
}

// A picture as the renderer captures it: row 0 is the bottom.
Image reviewStillTexture(int width, int height, const std::function<platform::image::FloatPixel(int, int)>& pixel,
                         ColorSpace space = ColorSpace::sRGB()) {
  auto picture = FloatImage::create(width, height, std::move(space));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture->setPixel(x, y, pixel(x, y));
  return *Image::fromFloatImage(std::move(*picture));
}

platform::Rgba8Image reviewStillDecode(const core::CapturedSessionReviewFrame& frame) {
  const auto bytes = platform::base64Decode(frame.imageBase64);
  EXPECT_TRUE(bytes.has_value());
  auto picture = platform::image::decodeJpeg(*bytes);
  EXPECT_TRUE(picture.has_value());
  return std::move(*picture);
}

TEST(ReviewStill, GeometryCropsToTheSourceAspectAndNeverEnlarges) {
  const struct {
    const char* name;
    int width, height;
    std::int64_t sourceWidth, sourceHeight;
    ReviewStillGeometry expected;
  } cases[] = {
      {"4K to 1080p", 3840, 2160, 3840, 2160, {{0, 0, 3840, 2160}, 1920, 1080}},
      {"720p is not enlarged", 1280, 720, 1280, 720, {{0, 0, 1280, 720}, 1280, 720}},
      {"4:3 source in a 16:9 picture", 1920, 1080, 1440, 1080, {{240, 0, 1440, 1080}, 1440, 1080}},
      {"16:9 source in a 4:3 picture", 1440, 1080, 1920, 1080, {{0, 135, 1440, 810}, 1440, 810}},
      {"tall picture fits the height", 1000, 4000, 1000, 4000, {{0, 0, 1000, 4000}, 270, 1080}},
      {"very thin source keeps one pixel", 100, 100, 1, 1000, {{49.95, 0, 0.1, 100}, 1, 100}},
      // A reference without a source size crops nothing (it would divide by zero).
      {"zero source width", 1920, 1080, 0, 1080, {{0, 0, 1920, 1080}, 1920, 1080}},
      {"zero source height", 3840, 2160, 1440, 0, {{0, 0, 3840, 2160}, 1920, 1080}},
      {"negative source size", 1280, 720, -4, 3, {{0, 0, 1280, 720}, 1280, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto geometry = reviewStillGeometry(c.width, c.height, c.sourceWidth, c.sourceHeight);
    EXPECT_NEAR(geometry.crop.x, c.expected.crop.x, 1e-9);
    EXPECT_NEAR(geometry.crop.y, c.expected.crop.y, 1e-9);
    EXPECT_NEAR(geometry.crop.width, c.expected.crop.width, 1e-9);
    EXPECT_NEAR(geometry.crop.height, c.expected.crop.height, 1e-9);
    EXPECT_EQ(geometry.outputWidth, c.expected.outputWidth);
    EXPECT_EQ(geometry.outputHeight, c.expected.outputHeight);
  }
}

TEST(ReviewStill, EncodesUprightCroppedStillWithItsReference) {
  // 96 × 54 showing a 4:3 source: green pillars outside the centred 72 × 54
  // region, red over blue inside (red at the top of the picture).
  const Image texture = reviewStillTexture(96, 54, [](int x, int y) -> platform::image::FloatPixel {
    if (x < 12 || x >= 84) return {0, 1, 0, 1};
    return y < 27 ? platform::image::FloatPixel{0, 0, 1, 1} : platform::image::FloatPixel{1, 0, 0, 1};
  });
  const ReviewTextureCapture capture{texture, reviewStillReference(1440, 1080), ColorSpace::sRGB(), false, 1};
  const auto frame = capture.encodeReviewFrame();
  ASSERT_TRUE(frame.has_value()) << description(frame.error());
  EXPECT_EQ(frame->reference, capture.reference);

  const auto still = reviewStillDecode(*frame);
  ASSERT_EQ(still.width(), 72);
  ASSERT_EQ(still.height(), 54);
  const auto top = still.pixel(36, 5);
  const auto bottom = still.pixel(36, 48);
  EXPECT_GT(top.r, 200);
  EXPECT_LT(top.b, 60);
  EXPECT_GT(bottom.b, 200);
  EXPECT_LT(bottom.r, 60);
  // No green pillar survived the crop.
  EXPECT_LT(still.pixel(1, 27).g, 60);
}

TEST(ReviewStill, HDRPictureIsToneMappedFromAtLeastHeadroomOne) {
  // Linear light 2 is above SDR white; with a headroom of 0.5 the map starts
  // from headroom 1, so 2 clips to white and 0.25 stays as it is.
  const Image texture = reviewStillTexture(
      16, 16,
      [](int x, int) -> platform::image::FloatPixel {
        return x < 8 ? platform::image::FloatPixel{2, 2, 2, 1} : platform::image::FloatPixel{0.25f, 0.25f, 0.25f, 1};
      },
      *ColorSpace::named(platform::kCGColorSpaceExtendedLinearSRGB));
  const ReviewTextureCapture capture{texture, reviewStillReference(16, 16),
                                     *ColorSpace::named(platform::kCGColorSpaceExtendedLinearSRGB), true, 0.5f};
  const auto frame = capture.encodeReviewFrame();
  ASSERT_TRUE(frame.has_value());
  const auto still = reviewStillDecode(*frame);
  EXPECT_GE(still.pixel(2, 8).g, 252);
  EXPECT_NEAR(still.pixel(13, 8).g, 137, 3);  // sRGB of 0.25
}

TEST(ReviewStill, QualityStepsAndSizeLimit) {
  // Uniform noise of amplitude 96 at 1920 × 1080 takes about 876 KB at
  // quality 82 and 497 KB at 62; binary noise stays above 512 KiB even at 25.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  auto uniform = FloatImage::create(1920, 1080);
  auto binary = platform::Rgba8Image::create(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      platform::image::FloatPixel p{0, 0, 0, 1};
      platform::Rgba8 b{0, 0, 0, 255};
      for (int c = 0; c < 3; ++c) p[std::size_t(c)] = float(80 + ((next() >> 24) * 96) / 256) / 255.0f;
      b.r = (next() >> 31) ? 255 : 0;
      b.g = (next() >> 31) ? 255 : 0;
      b.b = (next() >> 31) ? 255 : 0;
      uniform->setPixel(x, 1079 - y, p);
      binary->setPixel(x, y, b);
    }
  }
  const ReviewTextureCapture capture{*Image::fromFloatImage(*uniform), reviewStillReference(1920, 1080),
                                     ColorSpace::sRGB(), false, 1};
  const auto frame = capture.encodeReviewFrame();
  ASSERT_TRUE(frame.has_value());
  const auto jpeg = platform::base64Decode(frame->imageBase64);

  auto upright = platform::Rgba8Image::create(1920, 1080);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      const auto p = uniform->pixel(x, 1079 - y);
      upright->setPixel(
          x, y,
          {std::uint8_t(p[0] * 255 + 0.5f), std::uint8_t(p[1] * 255 + 0.5f), std::uint8_t(p[2] * 255 + 0.5f), 255});
    }
  const auto at82 = platform::image::encodeJpeg(*upright, 82);
  const auto at62 = platform::image::encodeJpeg(*upright, 62);
  ASSERT_GT(at82->size(), kReviewStillMaximumBytes);
  ASSERT_LE(at62->size(), kReviewStillMaximumBytes);
  EXPECT_EQ(*jpeg, *at62);

  const auto refused = encodeReviewStill(*binary);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReviewCaptureError::tooLarge);
  EXPECT_EQ(description(refused.error()), "This preview exceeds 512 KiB. Try another frame.");
}

TEST(ReviewStill, EmptyPictureIsUnavailable) {
  EXPECT_EQ(description(ReviewCaptureError::unavailable), "Frame capture failed. Try again while video is playing.");
  EXPECT_EQ(description(ReviewCaptureError::sourceChanged), "The source changed during capture. Try again.");
  EXPECT_EQ(encodeReviewStill(platform::Rgba8Image()).error(), ReviewCaptureError::unavailable);
}

TEST(ReviewStill, ReferenceAttachmentRoundTripAndRefusals) {
  auto buffer = *platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 4, 4);
  EXPECT_EQ(reviewReference(*buffer), std::nullopt);

  const auto reference = reviewStillReference(3840, 2160);
  attachReviewReference(reference, *buffer);
  EXPECT_EQ(reviewReference(*buffer), reference);
  const auto stored = buffer->attachments().get(reviewReferenceKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->mode, platform::AttachmentMode::shouldNotPropagate);
  const auto json =
      platform::parseJson(std::span<const std::uint8_t>(std::get<platform::AttachmentBytes>(stored->value)));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->size(), 8u);

  auto derived = *platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 4, 4);
  buffer->attachments().propagateTo(derived->attachments());
  EXPECT_FALSE(derived->attachments().contains(reviewReferenceKey));

  const auto bytesOf = [](std::string_view text) { return platform::AttachmentBytes(text.begin(), text.end()); };
  const struct {
    const char* name;
    platform::AttachmentValue value;
  } refusals[] = {
      {"text, not bytes", std::string(R"({"streamId":"s"})")},
      {"not JSON", bytesOf("{streamId")},
      {"a member missing", bytesOf(R"({"streamId":"s","streamStartTime":"t","sourceName":"n","mediaTimeUs":"1",
                                      "rateNumerator":24,"rateDenominator":1,"sourceWidth":4})")},
      {"a number as text", bytesOf(R"({"streamId":"s","streamStartTime":"t","sourceName":"n","mediaTimeUs":1,
                                      "rateNumerator":24,"rateDenominator":1,"sourceWidth":4,"sourceHeight":4})")},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    buffer->attachments().set(reviewReferenceKey, refusal.value, platform::AttachmentMode::shouldNotPropagate);
    EXPECT_EQ(reviewReference(*buffer), std::nullopt);
  }
}

}  // namespace
}  // namespace qel::media
