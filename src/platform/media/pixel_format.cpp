/*
 * Describes how each supported pixel format lays out its samples, and does the size and bit
 * arithmetic that follows. A caller looks up a table entry by code, then passes it to
 * planeGeometry, which turns a picture size into one plane's width, rows and bytes. The pack and
 * unpack functions don't consult the table: each pair fixes one format's bit positions in code, so
 * a change to one side needs the same change in the other. Nothing here is mutable, so calls need
 * no order and no locking.
 */
#include "platform/media/pixel_format.hpp"

#include <algorithm>

namespace qel::platform {
namespace {

constexpr PixelPlaneFormat lumaPlane(int bytesPerSample) { return {1, 1, 1, bytesPerSample, "Y"}; }

// One group is a whole Cb, Cr pair and counts as one plane pixel, hence the doubled byte count. A
// 10-bit 4:2:0 picture 5 pixels wide has 3 pairs of 4 bytes, 12 bytes a row.
constexpr PixelPlaneFormat chromaPairPlane(int widthDivisor, int heightDivisor, int bytesPerSample) {
  return {widthDivisor, heightDivisor, 1, 2 * bytesPerSample, "CbCr"};
}

constexpr PixelFormatInfo biPlanar(FourCharCode code, std::string_view name, PixelChroma chroma, bool fullRange,
                                   bool tenBit) {
  // Chroma must be one of the Y'CbCr values: 4:4:4 gives divisors 1 and 1, 4:2:2 gives 2 and 1,
  // 4:2:0 gives 2 and 2. The rgb value would be treated like 4:2:2.
  const int widthDivisor = chroma == PixelChroma::yuv444 ? 1 : 2;
  const int heightDivisor = chroma == PixelChroma::yuv420 ? 2 : 1;
  const int bytesPerSample = tenBit ? 2 : 1;
  return PixelFormatInfo{
      .code = code,
      .name = name,
      .planeCount = 2,
      .planes = {lumaPlane(bytesPerSample), chromaPairPlane(widthDivisor, heightDivisor, bytesPerSample), {}},
      .bitDepth = tenBit ? 10 : 8,
      .storage = tenBit ? SampleStorage::high10In16 : SampleStorage::uint8,
      .chroma = chroma,
      .isRGB = false,
      .isFullRange = fullRange,
  };
}

// isRGB is derived from chroma so that the two cannot disagree. A rowAlignment of 1 means the
// format itself asks for no row padding.
constexpr PixelFormatInfo packed(FourCharCode code, std::string_view name, PixelPlaneFormat plane, int bitDepth,
                                 SampleStorage storage, PixelChroma chroma, bool fullRange, int rowAlignment = 1) {
  return PixelFormatInfo{
      .code = code,
      .name = name,
      .planeCount = 1,
      .planes = {plane, {}, {}},
      .bitDepth = bitDepth,
      .storage = storage,
      .chroma = chroma,
      .isRGB = chroma == PixelChroma::rgb,
      .isFullRange = fullRange,
      .rowAlignment = rowAlignment,
  };
}

// Covers RGB formats whose group is a single pixel. The r210 and R12B entries call packed
// directly, because one needs a row alignment and the other a group of eight pixels.
constexpr PixelFormatInfo rgb(FourCharCode code, std::string_view name, int bytesPerPixel, int bitDepth,
                              SampleStorage storage, std::string_view components) {
  return packed(code, name, {1, 1, 1, bytesPerPixel, components}, bitDepth, storage, PixelChroma::rgb, true);
}

// Codes must stay unique, since the lookup returns the first match. Packed 4:2:2 entries keep both
// divisors at 1 and express the shared chroma through the group size instead: two pixels in 4
// bytes, or six in 16 for v210.
constexpr std::array kFormats{
    biPlanar(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, "420YpCbCr8BiPlanarVideoRange", PixelChroma::yuv420,
             false, false),
    biPlanar(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, "420YpCbCr8BiPlanarFullRange", PixelChroma::yuv420, true,
             false),
    biPlanar(kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange, "422YpCbCr8BiPlanarVideoRange", PixelChroma::yuv422,
             false, false),
    biPlanar(kCVPixelFormatType_422YpCbCr8BiPlanarFullRange, "422YpCbCr8BiPlanarFullRange", PixelChroma::yuv422, true,
             false),
    biPlanar(kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, "444YpCbCr8BiPlanarVideoRange", PixelChroma::yuv444,
             false, false),
    biPlanar(kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, "444YpCbCr8BiPlanarFullRange", PixelChroma::yuv444, true,
             false),
    biPlanar(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, "420YpCbCr10BiPlanarVideoRange", PixelChroma::yuv420,
             false, true),
    biPlanar(kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, "420YpCbCr10BiPlanarFullRange", PixelChroma::yuv420, true,
             true),
    biPlanar(kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, "422YpCbCr10BiPlanarVideoRange", PixelChroma::yuv422,
             false, true),
    biPlanar(kCVPixelFormatType_422YpCbCr10BiPlanarFullRange, "422YpCbCr10BiPlanarFullRange", PixelChroma::yuv422, true,
             true),
    biPlanar(kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, "444YpCbCr10BiPlanarVideoRange", PixelChroma::yuv444,
             false, true),
    biPlanar(kCVPixelFormatType_444YpCbCr10BiPlanarFullRange, "444YpCbCr10BiPlanarFullRange", PixelChroma::yuv444, true,
             true),
    packed(kCVPixelFormatType_422YpCbCr8, "422YpCbCr8", {1, 1, 2, 4, "CbYCrY"}, 8, SampleStorage::uint8,
           PixelChroma::yuv422, false),
    packed(kCVPixelFormatType_422YpCbCr8FullRange, "422YpCbCr8FullRange", {1, 1, 2, 4, "YCbYCr"}, 8,
           SampleStorage::uint8, PixelChroma::yuv422, true),
    // 48 pixels fill exactly 128 bytes; card and codec readers walk rows in
    // such blocks, so allocated rows are whole blocks.
    packed(kCVPixelFormatType_422YpCbCr10, "422YpCbCr10", {1, 1, kV210GroupPixels, int(kV210GroupBytes), "v210"}, 10,
           SampleStorage::v210, PixelChroma::yuv422, false, 128),
    PixelFormatInfo{
        .code = kCVPixelFormatType_420YpCbCr8Planar,
        .name = "420YpCbCr8Planar",
        .planeCount = 3,
        .planes = {lumaPlane(1), PixelPlaneFormat{2, 2, 1, 1, "Cb"}, PixelPlaneFormat{2, 2, 1, 1, "Cr"}},
        .bitDepth = 8,
        .storage = SampleStorage::uint8,
        .chroma = PixelChroma::yuv420,
        .isRGB = false,
        .isFullRange = false,
    },
    rgb(kCVPixelFormatType_32BGRA, "32BGRA", 4, 8, SampleStorage::uint8, "BGRA"),
    rgb(kCVPixelFormatType_32RGBA, "32RGBA", 4, 8, SampleStorage::uint8, "RGBA"),
    rgb(kCVPixelFormatType_32ARGB, "32ARGB", 4, 8, SampleStorage::uint8, "ARGB"),
    rgb(kCVPixelFormatType_ARGB2101010LEPacked, "ARGB2101010LEPacked", 4, 10, SampleStorage::argb2101010, "ARGB"),
    rgb(kCVPixelFormatType_64RGBAHalf, "64RGBAHalf", 8, 16, SampleStorage::float16, "RGBA"),
    packed(kCVPixelFormatType_30RGB, "30RGB", {1, 1, 1, 4, "RGB"}, 10, SampleStorage::r210, PixelChroma::rgb, true,
           256),
    packed(kPixelFormatType_36RGB, "36RGB", {1, 1, 8, 36, "RGB"}, 12, SampleStorage::r12b, PixelChroma::rgb, true),
};

// Without the mask an oversized sample would spill into its neighbour's bits; 1029 becomes 5.
constexpr std::uint32_t tenBits(std::uint16_t sample) { return sample & 0x3FFu; }

void storeLE32(std::uint8_t* at, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// Each byte is widened before its shift, because a plain byte promotes to signed int and a top
// byte of 128 or more would reach the sign bit.
std::uint32_t loadLE32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | (std::uint32_t(at[1]) << 8) | (std::uint32_t(at[2]) << 16) |
         (std::uint32_t(at[3]) << 24);
}

// The first sample takes the lowest bits, and bits 30 and 31 stay zero.
std::uint32_t v210Word(std::uint16_t first, std::uint16_t second, std::uint16_t third) {
  return tenBits(first) | (tenBits(second) << 10) | (tenBits(third) << 20);
}

// The index runs from 0 to 2, matching the argument order of v210Word; the mask also discards the
// two spare bits at index 2.
std::uint16_t v210Sample(std::uint32_t word, int index) {
  return static_cast<std::uint16_t>((word >> (10 * index)) & 0x3FFu);
}

}  // namespace

// The pointer refers to the constant table, so it stays valid for the whole run and must not be
// freed.
const PixelFormatInfo* pixelFormatInfo(FourCharCode code) {
  const auto found = std::ranges::find(kFormats, code, &PixelFormatInfo::code);
  return found == kFormats.end() ? nullptr : &*found;
}

std::span<const PixelFormatInfo> allPixelFormats() { return kFormats; }

std::optional<PixelPlaneGeometry> planeGeometry(const PixelFormatInfo& format, std::size_t plane, std::int64_t width,
                                                std::int64_t height) {
  if (plane >= static_cast<std::size_t>(format.planeCount)) return std::nullopt;
  // Checked before any arithmetic: ceilDiv needs positive input, and the limit lets the results
  // fit the int casts below.
  if (width < 1 || height < 1 || width > kMaximumPixelDimension || height > kMaximumPixelDimension) {
    return std::nullopt;
  }
  const PixelPlaneFormat& p = format.planes[plane];
  // Rounds up for positive operands: 5 over 2 gives (5 + 1) / 2 = 3.
  const auto ceilDiv = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
  const std::int64_t planeWidth = ceilDiv(width, p.widthDivisor);
  const std::int64_t planeHeight = ceilDiv(height, p.heightDivisor);
  // A partly filled last group still takes all its bytes: a v210 row of 7 pixels needs 2 groups,
  // 32 bytes. The format's rowAlignment is not applied here, so 1280 pixels give 214 groups and
  // 3424 bytes, which is not a multiple of 128.
  const std::int64_t rowBytes = ceilDiv(planeWidth, p.pixelsPerGroup) * p.bytesPerGroup;
  return PixelPlaneGeometry{static_cast<int>(planeWidth), static_cast<int>(planeHeight),
                            static_cast<std::size_t>(rowBytes)};
}

// Counting the twelve samples in memory order from 0, sample k lands in word k / 3 at position k %
// 3. Cr[1] is sample 6, so it opens the third word. Chroma entry i belongs to y[2i] and y[2i + 1].
void packV210Group(const V210Group& g, std::span<std::uint8_t, kV210GroupBytes> out) {
  storeLE32(out.data() + 0, v210Word(g.cb[0], g.y[0], g.cr[0]));
  storeLE32(out.data() + 4, v210Word(g.y[1], g.cb[1], g.y[2]));
  storeLE32(out.data() + 8, v210Word(g.cr[1], g.y[3], g.cb[2]));
  storeLE32(out.data() + 12, v210Word(g.y[4], g.cr[2], g.y[5]));
}

V210Group unpackV210Group(std::span<const std::uint8_t, kV210GroupBytes> in) {
  const std::uint32_t w0 = loadLE32(in.data() + 0);
  const std::uint32_t w1 = loadLE32(in.data() + 4);
  const std::uint32_t w2 = loadLE32(in.data() + 8);
  const std::uint32_t w3 = loadLE32(in.data() + 12);
  V210Group g;
  // Each lookup reverses one argument position in packV210Group: cb[1] was the second argument of
  // the second word, so it is read from w1 at index 1.
  g.cb = {v210Sample(w0, 0), v210Sample(w1, 1), v210Sample(w2, 2)};
  g.cr = {v210Sample(w0, 2), v210Sample(w2, 0), v210Sample(w3, 1)};
  g.y = {v210Sample(w0, 1), v210Sample(w1, 0), v210Sample(w1, 2),
         v210Sample(w2, 1), v210Sample(w3, 0), v210Sample(w3, 2)};
  return g;
}

// Alpha is cut to two bits as the colours are to ten. Alpha 3 with red 1023 and no green or blue
// gives 0xFFF00000.
std::uint32_t packArgb2101010(const Argb2101010& p) {
  return (std::uint32_t(p.alpha & 0x3u) << 30) | (tenBits(p.red) << 20) | (tenBits(p.green) << 10) | tenBits(p.blue);
}

void packR210(const Rgb10& p, std::span<std::uint8_t, 4> out) {
  const std::uint32_t word = (tenBits(p.red) << 20) | (tenBits(p.green) << 10) | tenBits(p.blue);
  // The shifts run 24, 16, 8, 0, so the highest byte goes first. Red 1 alone makes the word
  // 0x00100000, stored as 00 10 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
}

// The top two bits are ignored, so a word with them set still yields the same colours.
Rgb10 unpackR210(std::span<const std::uint8_t, 4> in) {
  const std::uint32_t word = (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) |
                             (std::uint32_t(in[2]) << 8) | std::uint32_t(in[3]);
  return Rgb10{
      .red = static_cast<std::uint16_t>((word >> 20) & 0x3FFu),
      .green = static_cast<std::uint16_t>((word >> 10) & 0x3FFu),
      .blue = static_cast<std::uint16_t>(word & 0x3FFu),
  };
}

// Alpha needs no mask, since only two bits remain after the shift by 30.
Argb2101010 unpackArgb2101010(std::uint32_t word) {
  return Argb2101010{
      .red = static_cast<std::uint16_t>((word >> 20) & 0x3FFu),
      .green = static_cast<std::uint16_t>((word >> 10) & 0x3FFu),
      .blue = static_cast<std::uint16_t>(word & 0x3FFu),
      .alpha = static_cast<std::uint8_t>(word >> 30),
  };
}

}  // namespace qel::platform
