#include "conference/review/verified_session_review_image.hpp"

#include <nettle/sha2.h>

#include <string_view>
#include <utility>

#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::conference {
namespace {

using VerificationError = SessionReviewImageVerificationError;

std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

// The media type of a "Content-Type": its text up to the first ";" (or,
// when that is empty, the text after it), trimmed and lower-cased; none when
// both are empty.
std::optional<std::string> mediaTypeOf(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  std::string_view piece = contentType.substr(0, semicolon);
  if (piece.empty() && semicolon != std::string_view::npos) piece = contentType.substr(semicolon + 1);
  if (piece.empty()) return std::nullopt;
  return asciiLowercased(core::trimmingWhitespaceAndNewlines(piece));
}

bool hasJpegFraming(std::span<const std::uint8_t> data) {
  return data.size() > 3 && data[0] == 0xFF && data[1] == 0xD8 && data[data.size() - 2] == 0xFF &&
         data[data.size() - 1] == 0xD9;
}

}  // namespace

std::optional<platform::image::JpegHeader> SessionReviewStillDecoder::readHeader(
    std::span<const std::uint8_t> jpeg) const {
  return platform::image::readJpegHeader(jpeg);
}

std::optional<platform::Rgba8Image> SessionReviewStillDecoder::decode(std::span<const std::uint8_t> jpeg,
                                                                      std::int64_t maximumPixels) const {
  return platform::image::decodeJpeg(
      jpeg, {.maximumPixels = maximumPixels, .limitProgressiveScans = true, .acceptWarnings = true});
}

std::string reviewSHA256Hex(std::span<const std::uint8_t> bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof digest);
  for (const std::uint8_t byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

VerifiedSessionReviewImage::VerifiedSessionReviewImage(std::string frameId, std::string sha256, std::int64_t width,
                                                       std::int64_t height, std::vector<std::uint8_t> data,
                                                       std::shared_ptr<const platform::Rgba8Image> image)
    : frameId(std::move(frameId)),
      sha256(asciiLowercased(sha256)),
      width(width),
      height(height),
      data(std::move(data)),
      image(std::move(image)) {}

std::expected<VerifiedSessionReviewImage, SessionReviewImageVerificationError> VerifiedSessionReviewImage::verify(
    std::vector<std::uint8_t> data, const std::optional<std::string>& contentType, const SessionReviewFrame& frame,
    const SessionReviewStillDecoder& decoder) {
  const auto byteCount = std::int64_t(data.size());
  if (data.empty()) return std::unexpected(VerificationError::emptyImageData());
  if (byteCount > SessionReviewProtocol::maxStillBytes)
    return std::unexpected(VerificationError::imageTooLarge(byteCount));
  if (contentType && mediaTypeOf(*contentType) != SessionReviewProtocol::stillContentType) {
    return std::unexpected(VerificationError::unexpectedContentType(*contentType));
  }
  if (frame.imageBytes != 0 && frame.imageBytes != byteCount) {
    return std::unexpected(VerificationError::byteCountMismatch(frame.imageBytes, byteCount));
  }
  if (!hasJpegFraming(data)) return std::unexpected(VerificationError::invalidJPEGContainer());

  std::string digest = reviewSHA256Hex(data);
  std::string expectedDigest = asciiLowercased(frame.imageSha256);
  if (digest != expectedDigest)
    return std::unexpected(VerificationError::sha256Mismatch(std::move(expectedDigest), digest));

  // The header's size is held to the limits and to the frame before a pixel
  // is decoded.
  const auto header = decoder.readHeader(data);
  if (!header || !header->decodesToRgb()) return std::unexpected(VerificationError::undecodableJPEG());
  if (!isValidReviewStillSize(header->width, header->height) || header->width != frame.width ||
      header->height != frame.height) {
    return std::unexpected(VerificationError::undecodableJPEG());
  }
  auto decoded = decoder.decode(data, SessionReviewProtocol::maxStillPixels);
  if (!decoded) return std::unexpected(VerificationError::undecodableJPEG());
  if (decoded->width() != header->width || decoded->height() != header->height) {
    return std::unexpected(
        VerificationError::invalidDimensions(decoded->width(), decoded->height(), header->width, header->height));
  }
  auto image = std::make_shared<const platform::Rgba8Image>(std::move(*decoded));
  return VerifiedSessionReviewImage(frame.frameId, std::move(digest), header->width, header->height, std::move(data),
                                    std::move(image));
}

bool VerifiedSessionReviewImage::operator==(const VerifiedSessionReviewImage& other) const {
  return frameId == other.frameId && sha256 == other.sha256 && width == other.width && height == other.height &&
         data == other.data;
}

}  // namespace qel::conference
