// Pixel formats of pixel buffers, named by their four-character codes.
//
// Decoders, the GPU upload and pack stages, the scopes and the capture and
// output cards all need to know how a format lays out its samples. They read
// it from pixelFormatInfo() rather than hard-coding plane counts and strides,
// so a format is described once, here.
//
// Memory conventions that every reader of these formats relies on:
// - Bi-planar Y'CbCr ('420v' ... 'xf44'): plane 0 holds Y', plane 1 holds
//   interleaved Cb, Cr pairs at the chroma resolution.
// - 10-bit bi-planar formats ('x420' ... 'xf44') store each sample in a
//   little-endian 16-bit word with the 10 bits in the high bits (bits 6-15),
//   the low 6 bits zero; storeHigh10 / loadHigh10 read and write them.
// - '2vuy' is Cb Y'0 Cr Y'1 per two pixels, 'yuvf' is Y'0 Cb Y'1 Cr.
// - 'v210' packs 6 pixels into 16 bytes (four little-endian 32-bit words of
//   three 10-bit samples each, Cb Y0 Cr / Y1 Cb Y2 / Cr Y3 Cb / Y4 Cr Y5);
//   rows of allocated buffers are multiples of 128 bytes (48 pixels).
// - 'y420' is three planes Y', Cb, Cr at 8 bits.
// - 'BGRA', 'RGBA' and 32-bit ARGB (code 32) are four bytes in that order.
// - 'l10r' is one little-endian 32-bit word per pixel: alpha in bits 30-31,
//   red 20-29, green 10-19, blue 0-9.
// - 'r210' is one big-endian 32-bit word per pixel: red in bits 20-29, green
//   10-19, blue 0-9, the top two bits zero; rows of allocated buffers are
//   multiples of 256 bytes (64 pixels), as the output cards ask.
// - 'RGhA' is four IEEE half floats per pixel, R G B A.
// - 'R12B' is 12-bit R, G, B (36 bits a pixel, most significant bit first,
//   so two pixels fill nine bytes) as capture cards deliver it; rows are
//   whole groups of eight pixels (36 bytes).
// Odd sizes round the chroma resolution up: a 5 × 3 '420v' picture has a
// 3 × 2 chroma plane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/media/four_char_code.hpp"

namespace qel::platform {

// The codes, under the names the media code uses for them.
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCC("420v");
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourCC("420f");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange = fourCC("422v");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8BiPlanarFullRange = fourCC("422f");
inline constexpr FourCharCode kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange = fourCC("444v");
inline constexpr FourCharCode kCVPixelFormatType_444YpCbCr8BiPlanarFullRange = fourCC("444f");
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = fourCC("x420");
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr10BiPlanarFullRange = fourCC("xf20");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange = fourCC("x422");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr10BiPlanarFullRange = fourCC("xf22");
inline constexpr FourCharCode kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange = fourCC("x444");
inline constexpr FourCharCode kCVPixelFormatType_444YpCbCr10BiPlanarFullRange = fourCC("xf44");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8 = fourCC("2vuy");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8FullRange = fourCC("yuvf");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr10 = fourCC("v210");
inline constexpr FourCharCode kCVPixelFormatType_420YpCbCr8Planar = fourCC("y420");
inline constexpr FourCharCode kCVPixelFormatType_32BGRA = fourCC("BGRA");
inline constexpr FourCharCode kCVPixelFormatType_32RGBA = fourCC("RGBA");
inline constexpr FourCharCode kCVPixelFormatType_32ARGB = 32;  // a number, not four characters
inline constexpr FourCharCode kCVPixelFormatType_ARGB2101010LEPacked = fourCC("l10r");
inline constexpr FourCharCode kCVPixelFormatType_64RGBAHalf = fourCC("RGhA");
inline constexpr FourCharCode kCVPixelFormatType_30RGB = fourCC("r210");
inline constexpr FourCharCode kPixelFormatType_36RGB = fourCC("R12B");

enum class PixelChroma : std::uint8_t { yuv420, yuv422, yuv444, rgb };

// How one sample (or group of samples) is stored.
enum class SampleStorage : std::uint8_t {
  uint8,        // one byte per sample
  high10In16,   // 10 bits in the high bits of a little-endian 16-bit word
  v210,         // three 10-bit samples per little-endian 32-bit word, see above
  argb2101010,  // 'l10r' word, see above
  r210,         // big-endian 'r210' word, see above
  r12b,         // 'R12B' bit stream, see above
  float16,      // IEEE half float
};

struct PixelPlaneFormat {
  int widthDivisor = 1;         // plane width = ceil(picture width / widthDivisor)
  int heightDivisor = 1;        // plane height = ceil(picture height / heightDivisor)
  int pixelsPerGroup = 1;       // plane pixels stored together in one group ...
  int bytesPerGroup = 1;        // ... taking this many bytes
  std::string_view components;  // sample order in memory, lowest address first ("CbCr")
};

struct PixelFormatInfo {
  FourCharCode code = 0;
  std::string_view name;  // the long name, for logs
  int planeCount = 0;
  std::array<PixelPlaneFormat, 3> planes{};
  int bitDepth = 0;  // significant bits per sample (16 for half floats)
  SampleStorage storage = SampleStorage::uint8;
  PixelChroma chroma = PixelChroma::rgb;
  bool isRGB = false;
  bool isFullRange = false;  // every RGB format is full range
  int rowAlignment = 1;      // bytes the format itself asks each allocated row to be a multiple of

  std::span<const PixelPlaneFormat> planeFormats() const {
    return std::span(planes).first(static_cast<std::size_t>(planeCount));
  }
};

// The description of a format, or nullptr for a code this layer does not know.
const PixelFormatInfo* pixelFormatInfo(FourCharCode code);

// Pictures are at most this wide and high: larger sizes only come from
// corrupt headers, and the limit keeps every size product far from overflow.
inline constexpr std::int64_t kMaximumPixelDimension = 32768;

struct PixelPlaneGeometry {
  int width = 0;                       // in plane pixels (chroma samples for a chroma plane)
  int height = 0;                      // in rows
  std::size_t minimumBytesPerRow = 0;  // the bytes one row's samples take
  bool operator==(const PixelPlaneGeometry&) const = default;
};

// The size of one plane of a width × height picture. No value for a plane
// the format lacks or a size outside 1 to kMaximumPixelDimension.
std::optional<PixelPlaneGeometry> planeGeometry(const PixelFormatInfo& format, std::size_t plane, std::int64_t width,
                                                std::int64_t height);

// Every known format, in a fixed order.
std::span<const PixelFormatInfo> allPixelFormats();

// ---- Sample packing helpers --------------------------------------------------

// A 10-bit sample (values above 1023 are cut to their low 10 bits) as the
// 16-bit word of the 10-bit bi-planar formats, and back.
constexpr std::uint16_t packHigh10(std::uint16_t sample) { return static_cast<std::uint16_t>((sample & 0x3FFu) << 6); }
constexpr std::uint16_t unpackHigh10(std::uint16_t word) { return static_cast<std::uint16_t>(word >> 6); }

// The same at a byte address, little-endian whatever the host.
inline void storeHigh10(std::uint8_t* at, std::uint16_t sample) {
  const std::uint16_t word = packHigh10(sample);
  at[0] = static_cast<std::uint8_t>(word & 0xFFu);
  at[1] = static_cast<std::uint8_t>(word >> 8);
}
inline std::uint16_t loadHigh10(const std::uint8_t* at) {
  return unpackHigh10(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// One 'v210' group: six pixels of 4:2:2 10-bit Y'CbCr.
struct V210Group {
  std::array<std::uint16_t, 6> y{};
  std::array<std::uint16_t, 3> cb{};
  std::array<std::uint16_t, 3> cr{};
  bool operator==(const V210Group&) const = default;
};
inline constexpr std::size_t kV210GroupBytes = 16;
inline constexpr int kV210GroupPixels = 6;

// Samples above 1023 are cut to their low 10 bits; the two spare bits of each
// word are written as zero.
void packV210Group(const V210Group& group, std::span<std::uint8_t, kV210GroupBytes> out);
V210Group unpackV210Group(std::span<const std::uint8_t, kV210GroupBytes> in);

// One 'l10r' pixel: 10-bit red, green, blue and 2-bit alpha.
struct Argb2101010 {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::uint8_t alpha = 3;
  bool operator==(const Argb2101010&) const = default;
};
std::uint32_t packArgb2101010(const Argb2101010& pixel);
Argb2101010 unpackArgb2101010(std::uint32_t word);

// One 'r210' pixel at a byte address: 10-bit red, green and blue (values
// above 1023 cut to their low 10 bits), big-endian whatever the host.
struct Rgb10 {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  bool operator==(const Rgb10&) const = default;
};
void packR210(const Rgb10& pixel, std::span<std::uint8_t, 4> out);
Rgb10 unpackR210(std::span<const std::uint8_t, 4> in);

}  // namespace qel::platform
