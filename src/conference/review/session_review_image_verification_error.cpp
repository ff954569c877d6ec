/*
 * Builds refusal reasons with their payload and turns them into user text. Each factory here picks
 * a kind and fills the shared number and text slots in an order fixed for that kind. The
 * description reads those slots back by position, so a factory and its case in the switch must
 * change together.
 */
#include "conference/review/session_review_image_verification_error.hpp"

#include <utility>

namespace qel::conference {

SessionReviewImageVerificationError SessionReviewImageVerificationError::imageTooLarge(std::int64_t byteCount) {
  SessionReviewImageVerificationError error(Kind::imageTooLarge);
  error.numbers_[0] = byteCount;
  return error;
}

// Takes the text by value and moves it in, so the error owns it and outlives the response it came
// from.
SessionReviewImageVerificationError SessionReviewImageVerificationError::unexpectedContentType(
    std::string contentType) {
  SessionReviewImageVerificationError error(Kind::unexpectedContentType);
  error.text_ = std::move(contentType);
  return error;
}

SessionReviewImageVerificationError SessionReviewImageVerificationError::sha256Mismatch(std::string expected,
                                                                                        std::string actual) {
  SessionReviewImageVerificationError error(Kind::sha256Mismatch);
  error.text_ = std::move(expected);
  error.secondText_ = std::move(actual);
  return error;
}

// Expected goes in slot 0 and actual in slot 1, the reverse of the order in which the message
// prints them. For example, expected 2048 and actual 1000 reads "byte count (1000) did not match
// frame metadata (2048)".
SessionReviewImageVerificationError SessionReviewImageVerificationError::byteCountMismatch(std::int64_t expected,
                                                                                           std::int64_t actual) {
  SessionReviewImageVerificationError error(Kind::byteCountMismatch);
  error.numbers_[0] = expected;
  error.numbers_[1] = actual;
  return error;
}

// Here the measured size comes first and the expected one second, unlike the two mismatch
// factories above. Passing 640, 360, 1280, 720 gives "640x360 did not match expected 1280x720".
SessionReviewImageVerificationError SessionReviewImageVerificationError::invalidDimensions(
    std::int64_t width, std::int64_t height, std::int64_t expectedWidth, std::int64_t expectedHeight) {
  SessionReviewImageVerificationError error(Kind::invalidDimensions);
  error.numbers_[0] = width;
  error.numbers_[1] = height;
  error.numbers_[2] = expectedWidth;
  error.numbers_[3] = expectedHeight;
  return error;
}

std::string SessionReviewImageVerificationError::description() const {
  using std::to_string;
  switch (kind_) {
    case Kind::imageTooLarge: return "Review still image exceeds 512 KiB limit (" + to_string(numbers_[0]) + " bytes).";
    case Kind::unexpectedContentType: return "Review still content type '" + text_ + "' is not image/jpeg.";
    // Both digests stay out of the message; callers that want them read text() for the expected
    // one and secondText() for the actual one.
    case Kind::sha256Mismatch: return "Review still SHA-256 digest did not match frame metadata.";
    case Kind::byteCountMismatch:
      return "Review still byte count (" + to_string(numbers_[1]) + ") did not match frame metadata (" +
             to_string(numbers_[0]) + ").";
    case Kind::invalidDimensions:
      return "Review still dimensions " + to_string(numbers_[0]) + "x" + to_string(numbers_[1]) +
             " did not match expected " + to_string(numbers_[2]) + "x" + to_string(numbers_[3]) + ".";
    case Kind::emptyImageData: return "Review still image is empty.";
    case Kind::invalidJPEGContainer: return "Review still is not a valid JPEG container.";
    case Kind::undecodableJPEG: return "Review still JPEG could not be decoded.";
  }
  // Reached when kind_ holds none of the listed values. The switch has no default, so a compiler
  // can warn when a new kind lacks its case.
  return "Review still JPEG could not be decoded.";
}

}  // namespace qel::conference
