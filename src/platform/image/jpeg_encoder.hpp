// JPEG encoding of 8-bit RGBA pictures through libjpeg-turbo's TurboJPEG
// interface: baseline, 4:2:0 chroma, a quality from 1 to 100. Alpha is
// dropped; the values are written as they are (the caller renders sRGB).
//
// Thread note: every call uses its own compressor; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/rgba8_image.hpp"

namespace qel::platform::image {

// The JPEG bytes, or none for an empty picture, a quality outside 1 to 100,
// or a failure of the library.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const Rgba8Image& picture, int quality);

// The width and height written in a JPEG's frame header (for tests and
// checks of received stills); none when the bytes do not decode as a header.
struct JpegSize {
  int width = 0;
  int height = 0;
  bool operator==(const JpegSize&) const = default;
};
std::optional<JpegSize> jpegSize(const std::vector<std::uint8_t>& jpeg);

// The colour space of a JPEG's components as its header declares it.
enum class JpegColorSpace : std::uint8_t { rgb, yCbCr, gray, cmyk, ycck };

// What a JPEG's header declares, read without decoding any scan.
struct JpegHeader {
  int width = 0;
  int height = 0;
  JpegColorSpace colorSpace = JpegColorSpace::yCbCr;
  // Whether decoding can give RGB: the library converts neither CMYK nor
  // YCCK pictures.
  bool decodesToRgb() const { return colorSpace != JpegColorSpace::cmyk && colorSpace != JpegColorSpace::ycck; }
  bool operator==(const JpegHeader&) const = default;
};
// None when the bytes do not decode as a header (a header read with a
// warning, such as stray bytes between markers, counts as read).
std::optional<JpegHeader> readJpegHeader(std::span<const std::uint8_t> jpeg);

// The picture of a JPEG as sRGB RGBA (alpha 255); none when the bytes do
// not decode or declare more than `maximumPixels` pixels (checked before
// anything is allocated for them: a header of a few bytes can declare a
// gigapixel picture). The default admits 8K UHD.
inline constexpr std::int64_t kMaximumDecodedJpegPixels = 7680 * 4320;
std::optional<Rgba8Image> decodeJpeg(const std::vector<std::uint8_t>& jpeg,
                                     std::int64_t maximumPixels = kMaximumDecodedJpegPixels);

// Decoding of JPEGs that arrive from elsewhere.
struct JpegDecodeLimits {
  std::int64_t maximumPixels = kMaximumDecodedJpegPixels;
  // Refuses progressive pictures of more than 500 scans: each scan costs a
  // pass over the whole picture, so a small file could take minutes.
  bool limitProgressiveScans = false;
  // Counts a picture the library decoded to the end with a warning (such as
  // stray bytes between markers) as decoded, as other decoders do.
  bool acceptWarnings = false;
};
std::optional<Rgba8Image> decodeJpeg(std::span<const std::uint8_t> jpeg, JpegDecodeLimits limits);

}  // namespace qel::platform::image
