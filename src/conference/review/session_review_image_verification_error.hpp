// Why a review still was refused, with the text the controller shows.
//
// Pure value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::conference {

class SessionReviewImageVerificationError {
 public:
  enum class Kind : std::uint8_t {
    imageTooLarge,          // byteCount
    unexpectedContentType,  // contentType, as received
    sha256Mismatch,         // expectedDigest, actualDigest
    byteCountMismatch,      // expected, actual
    invalidDimensions,      // width, height, expectedWidth, expectedHeight
    emptyImageData,
    invalidJPEGContainer,
    undecodableJPEG,
  };

  static SessionReviewImageVerificationError imageTooLarge(std::int64_t byteCount);
  static SessionReviewImageVerificationError unexpectedContentType(std::string contentType);
  static SessionReviewImageVerificationError sha256Mismatch(std::string expected, std::string actual);
  static SessionReviewImageVerificationError byteCountMismatch(std::int64_t expected, std::int64_t actual);
  static SessionReviewImageVerificationError invalidDimensions(std::int64_t width, std::int64_t height,
                                                               std::int64_t expectedWidth, std::int64_t expectedHeight);
  static SessionReviewImageVerificationError emptyImageData() {
    return SessionReviewImageVerificationError(Kind::emptyImageData);
  }
  static SessionReviewImageVerificationError invalidJPEGContainer() {
    return SessionReviewImageVerificationError(Kind::invalidJPEGContainer);
  }
  static SessionReviewImageVerificationError undecodableJPEG() {
    return SessionReviewImageVerificationError(Kind::undecodableJPEG);
  }

  Kind kind() const { return kind_; }
  // The payload: numbers in the order the kind lists them, texts likewise.
  std::int64_t number(std::size_t index) const { return index < 4 ? numbers_[index] : 0; }
  const std::string& text() const { return text_; }
  const std::string& secondText() const { return secondText_; }

  // The user text (plain decimal numbers, no grouping).
  std::string description() const;

  bool operator==(const SessionReviewImageVerificationError&) const = default;

 private:
  explicit SessionReviewImageVerificationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::int64_t numbers_[4] = {0, 0, 0, 0};
  std::string text_;
  std::string secondText_;
};

}  // namespace qel::conference
