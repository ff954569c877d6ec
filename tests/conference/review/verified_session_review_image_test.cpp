/*
 * Checks how a review still is verified against the frame record that names it. Most tests encode
 * a small JPEG, build a frame with its digest and size, spoil one property and compare the error.
 * Since several checks could refuse the same bytes, many inputs are chosen to show which check
 * speaks first: emptiness and byte counts, then the JPEG framing, the digest and the decoding. The
 * last test swaps in its own decoder to reach a size error that an ordinary still does not
 * produce.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conference/review/verified_session_review_image.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "review_still_fixtures.hpp"

namespace qel::conference {
namespace {

using Error = SessionReviewImageVerificationError;
using Bytes = std::vector<std::uint8_t>;

// A smooth picture: JPEG keeps it small, so 1920 x 1080 stays well under
// the 512 KiB a still may have.
Bytes encodedStill(int width, int height) {
  auto picture = platform::Rgba8Image::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red grows with x and green with y. Both stay within a byte because x is below width: at x
      // = 1919 of 1920 the result is 254.
      picture->setPixel(x, y, {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height), 96, 255});
    }
  }
  return platform::image::encodeJpeg(*picture, 80).value();
}

// The frame record that names `still`: its digest and the given size.
SessionReviewFrame frameNaming(const Bytes& still, std::int64_t width, std::int64_t height) {
  return SessionReviewFrame("9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e", "s", "r", "0", std::nullopt, 30, 1,
                            "browser-srgb-preview", reviewSHA256Hex(still), 0, width, height, "p", std::nullopt, "t",
                            std::nullopt);
}

std::expected<VerifiedSessionReviewImage, Error> verifyStill(const Bytes& still, const SessionReviewFrame& frame,
                                                             std::optional<std::string> contentType = "image/jpeg") {
  return VerifiedSessionReviewImage::verify(still, contentType, frame);
}

// The error, or none when the still verified.
std::optional<Error> failureOf(const std::expected<VerifiedSessionReviewImage, Error>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(VerifiedSessionReviewImage, VerifiesAndDecodesAStill) {
  const Bytes still = encodedStill(1, 1);
  const auto frame = frameNaming(still, 1, 1);
  const auto verified = verifyStill(still, frame);
  ASSERT_TRUE(verified) << verified.error().description();
  EXPECT_EQ(verified->frameId, frame.frameId);
  EXPECT_EQ(verified->sha256, reviewSHA256Hex(still));
  EXPECT_EQ(verified->data, still);
  EXPECT_EQ(verified->width, 1);
  EXPECT_EQ(verified->height, 1);
  ASSERT_TRUE(verified->image);
  EXPECT_EQ(verified->image->width(), 1);

  // Separate decodes of the same still are equal records.
  const auto again = verifyStill(still, frame);
  ASSERT_TRUE(again);
  // The two records hold different picture objects and still compare equal, so equality must not
  // rest on the picture's address.
  EXPECT_NE(verified->image, again->image);
  EXPECT_EQ(*verified, *again);
}

TEST(VerifiedSessionReviewImage, DigestsAreSHA256InLowerCase) {
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(reviewSHA256Hex(Bytes{'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes still = encodedStill(1, 1);
  auto frame = frameNaming(still, 1, 1);
  // An upper-case digest in the frame still matches, and the constructor below turns the digest it
  // is given into lower case.
  for (char& c : frame.imageSha256) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyStill(still, frame));
  const auto verified = VerifiedSessionReviewImage("f", std::string(64, 'A'), 1, 1, still, nullptr);
  EXPECT_EQ(verified.sha256, std::string(64, 'a'));
}

TEST(VerifiedSessionReviewImage, PixelSizesAgainstTheFrameAndTheLimits) {
  const Bytes full = encodedStill(1920, 1080);
  ASSERT_LE(full.size(), 524288u);
  EXPECT_TRUE(verifyStill(full, frameNaming(full, 1920, 1080)));
  // The picture is 1080 high and the frame says 1088. A header that disagrees with the frame
  // counts as undecodable; invalidDimensions is kept for the size of the decoded picture.
  EXPECT_EQ(failureOf(verifyStill(full, frameNaming(full, 1920, 1088))), Error::undecodableJPEG());

  // Frame and picture agree here, so a limit refuses it. At 2,000,000 pixels it has fewer than the
  // accepted 1920 x 1080 (2,073,600), so the width is what goes too far, not the area.
  const Bytes wide = encodedStill(2000, 1000);
  EXPECT_EQ(failureOf(verifyStill(wide, frameNaming(wide, 2000, 1000))), Error::undecodableJPEG());
}

TEST(VerifiedSessionReviewImage, ProgressiveStillsDecodeAndCMYKStillsDoNot) {
  const Bytes progressive = review_still_fixtures::progressiveJpeg8x8();
  EXPECT_TRUE(verifyStill(progressive, frameNaming(progressive, 8, 8)));
  // Framing, digest and size are all in order, so only the colour format is left to refuse it.
  const Bytes cmyk = review_still_fixtures::cmykJpeg8x8();
  EXPECT_EQ(failureOf(verifyStill(cmyk, frameNaming(cmyk, 8, 8))), Error::undecodableJPEG());
}

TEST(VerifiedSessionReviewImage, AStillDecodedWithAWarningCounts) {
  // Stray bytes after the first header segment (FF E0 and its length): the
  // decoder skips them with a warning and decodes to the end.
  Bytes still = encodedStill(16, 16);
  ASSERT_EQ(still[3], 0xE0);
  // The segment's length is stored high byte first at offsets 4 and 5 and counts those two bytes
  // itself, so 4 plus the length is where the next segment begins. With a length of 16 the stray
  // bytes go in at offset 20.
  still.insert(still.begin() + 4 + (still[4] << 8 | still[5]), {0x00, 0x00});
  ASSERT_FALSE(platform::image::decodeJpeg(still).has_value());  // the strict decode refuses it
  EXPECT_TRUE(verifyStill(still, frameNaming(still, 16, 16)));
}

TEST(VerifiedSessionReviewImage, ByteCountsComeFirst) {
  // The content type is wrong too, but emptiness is reported first.
  EXPECT_EQ(failureOf(verifyStill({}, frameNaming({}, 1, 1), "text/plain")), Error::emptyImageData());

  // FF D8, zeros, FF D9: past the size checks, but no picture.
  const auto framed = [](std::size_t size) {
    // Needs a size of at least 4, or the start and end markers would overlap.
    Bytes bytes(size, 0);
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[size - 2] = 0xFF;
    bytes[size - 1] = 0xD9;
    return bytes;
  };
  // 512 x 1024 = 524288 bytes is still allowed, so this one fails only at decoding; one byte more
  // is refused for its size.
  const Bytes largest = framed(524288);
  EXPECT_EQ(failureOf(verifyStill(largest, frameNaming(largest, 1, 1))), Error::undecodableJPEG());
  const Bytes over = framed(524289);
  const auto tooLarge = failureOf(verifyStill(over, frameNaming(over, 1, 1)));
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(*tooLarge, Error::imageTooLarge(524289));
  EXPECT_EQ(tooLarge->description(), "Review still image exceeds 512 KiB limit (524289 bytes).");

  const Bytes still = encodedStill(1, 1);
  auto stated = frameNaming(still, 1, 1);
  stated.imageBytes = std::int64_t(still.size());
  EXPECT_TRUE(verifyStill(still, stated));
  // These bytes are no JPEG and do not match the frame's digest either, so the byte count error
  // shows that the count is checked before both. The error takes the stated count first, while its
  // text names the actual count first.
  const Bytes short999(999, 0xFF);
  stated.imageBytes = 1000;
  const auto mismatch = failureOf(verifyStill(short999, stated));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*mismatch, Error::byteCountMismatch(1000, 999));
  EXPECT_EQ(mismatch->description(), "Review still byte count (999) did not match frame metadata (1000).");
}

TEST(VerifiedSessionReviewImage, ContentTypes) {
  const Bytes still = encodedStill(1, 1);
  const auto frame = frameNaming(still, 1, 1);
  // Only the first piece before a ";" counts, compared without surrounding white space or letter
  // case. A missing type is accepted but an empty one is not. In " ;image/jpeg" the first piece is
  // a space, which is not empty, so it is kept and does not match.
  const struct {
    std::optional<std::string> contentType;
    bool accepted;
  } cases[] = {
      {"image/jpeg", true},
      {"image/jpeg; qs=0.9", true},
      {" \tIMAGE/JPEG \r\n", true},
      {std::nullopt, true},
      {";image/jpeg", true},  // the empty piece before ";" is dropped
      {"image/png", false},
      {";", false},
      {"", false},
      {"image/jpegx", false},
      {" ;image/jpeg", false},
  };
  for (const auto& [contentType, accepted] : cases) {
    const auto failure = failureOf(verifyStill(still, frame, contentType));
    if (accepted) {
      EXPECT_FALSE(failure) << *contentType;
    } else {
      EXPECT_EQ(failure, Error::unexpectedContentType(*contentType)) << *contentType;
    }
  }
  EXPECT_EQ(Error::unexpectedContentType("image/png").description(),
            "Review still content type 'image/png' is not image/jpeg.");
}

TEST(VerifiedSessionReviewImage, JPEGFramingThenDigest) {
  const Bytes still = encodedStill(1, 1);
  Bytes trailing = still;
  trailing.push_back(0x00);
  const Bytes png = review_still_fixtures::png1x1();
  // A missing FF before the last byte, one byte after the end marker, and another format. Each
  // frame carries the right digest, so the framing alone refuses them.
  for (const Bytes& bytes : {Bytes{0xFF, 0xD8, 0xD9}, trailing, png}) {
    EXPECT_EQ(failureOf(verifyStill(bytes, frameNaming(bytes, 1, 1))), Error::invalidJPEGContainer());
  }
  // Start marker and end marker with nothing between them: enough for the framing check, but there
  // is nothing to decode.
  const Bytes bare{0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(failureOf(verifyStill(bare, frameNaming(bare, 1, 1))), Error::undecodableJPEG());

  auto other = frameNaming(still, 1, 1);
  other.imageSha256 = std::string(64, 'b');
  const auto mismatch = failureOf(verifyStill(still, other));
  EXPECT_EQ(mismatch, Error::sha256Mismatch(std::string(64, 'b'), reviewSHA256Hex(still)));
  EXPECT_EQ(mismatch->description(), "Review still SHA-256 digest did not match frame metadata.");
}

// A decoder that gives a picture of another size than its header states.
class ResizingDecoder final : public SessionReviewStillDecoder {
 public:
  std::optional<platform::Rgba8Image> decode(std::span<const std::uint8_t>, std::int64_t) const override {
    return platform::Rgba8Image::create(2, 3).value();
  }
};

TEST(VerifiedSessionReviewImage, ADecodedSizeUnlikeTheHeaderIsInvalidDimensions) {
  const Bytes still = encodedStill(4, 4);
  const auto failure =
      failureOf(VerifiedSessionReviewImage::verify(still, std::nullopt, frameNaming(still, 4, 4), ResizingDecoder()));
  ASSERT_TRUE(failure);
  // The decoded size comes first, then the expected one.
  EXPECT_EQ(*failure, Error::invalidDimensions(2, 3, 4, 4));
  EXPECT_EQ(failure->description(), "Review still dimensions 2x3 did not match expected 4x4.");
  EXPECT_EQ(Error::emptyImageData().description(), "Review still image is empty.");
  EXPECT_EQ(Error::invalidJPEGContainer().description(), "Review still is not a valid JPEG container.");
  EXPECT_EQ(Error::undecodableJPEG().description(), "Review still JPEG could not be decoded.");
}

}  // namespace
}  // namespace qel::conference
