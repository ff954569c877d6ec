// A review still that passed every check against its frame record: the only
// form in which stills reach the controller's state and the views.
//
// Verification runs the cheap checks first (size, content type, stated byte
// count, JPEG framing), then the digest, then the header's pixel size, and
// decodes only a still whose header already fits the limits: nothing is
// allocated from a size the bytes merely claim beyond them.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_image_verification_error.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::conference {

// Reads and decodes stills; the default one is libjpeg-turbo with its scan
// limit, counting a warning as decoded. Tests put in their own to reach the
// checks that a sound decoder never trips.
class SessionReviewStillDecoder {
 public:
  virtual ~SessionReviewStillDecoder() = default;
  virtual std::optional<platform::image::JpegHeader> readHeader(std::span<const std::uint8_t> jpeg) const;
  virtual std::optional<platform::Rgba8Image> decode(std::span<const std::uint8_t> jpeg,
                                                     std::int64_t maximumPixels) const;
};

struct VerifiedSessionReviewImage {
  std::string frameId;
  std::string sha256;  // of data, 64 lower-case hexadecimal digits
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> data;                     // the JPEG exactly as received
  std::shared_ptr<const platform::Rgba8Image> image;  // decoded once, shared by every copy

  VerifiedSessionReviewImage(std::string frameId, std::string sha256, std::int64_t width, std::int64_t height,
                             std::vector<std::uint8_t> data, std::shared_ptr<const platform::Rgba8Image> image);

  // The still of `frame`: `data` is the reply's body and `contentType` its
  // "Content-Type" as received (absent: not checked).
  static std::expected<VerifiedSessionReviewImage, SessionReviewImageVerificationError> verify(
      std::vector<std::uint8_t> data, const std::optional<std::string>& contentType, const SessionReviewFrame& frame,
      const SessionReviewStillDecoder& decoder = SessionReviewStillDecoder());

  // The decoded image plays no part.
  bool operator==(const VerifiedSessionReviewImage& other) const;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string reviewSHA256Hex(std::span<const std::uint8_t> bytes);

}  // namespace qel::conference
