/*
 * Copies a decoded picture of planar 8, 9, 10 or 12-bit samples into a bi-planar pixel buffer with
 * 8-bit or high-aligned 10-bit storage. copyDecodedPicture checks the pair with
 * canCopyDecodedPicture, then storage and bit depth choose a template instance, so the sample
 * loops hold no depth tests at run time. copyPicture does the luma and then picks one of three
 * ways to write chroma. The work covers one band of rows and keeps no state between calls, so a
 * picture may be copied in several calls.
 */
#include "codecs/decoded_picture_copy.hpp"

#include <algorithm>
#include <cstring>

#include "platform/media/pixel_buffer.hpp"

namespace qel::codecs {
namespace {

// Depth conversions to the stored form of the destination: a byte for 8-bit
// formats, the 10 bits in the high bits of a 16-bit word otherwise.
template <int SourceDepth, int DestinationDepth>
inline std::uint16_t convertSample(std::uint16_t v) {
  if constexpr (DestinationDepth == 8) {
    if constexpr (SourceDepth == 8) {
      return v;
    } else {
      constexpr int shift = SourceDepth - 8;
      // Rounds to nearest by adding half a step: 10-bit 514 becomes (514 + 2) >> 2 = 129. The top
      // values would round to 256, as 1023 does with 1025 >> 2, so the result is capped at 255.
      return static_cast<std::uint16_t>(std::min<unsigned>((v + (1u << (shift - 1))) >> shift, 255u));
    }
  } else {
    if constexpr (SourceDepth <= 10) {
      // An 8-bit 255 is stored as 255 << 8 = 65280, which is 1020 in the upper 10 bits: the value
      // is padded with zeros, not stretched to the full range.
      return static_cast<std::uint16_t>(v << (16 - SourceDepth));
    } else {
      constexpr int shift = SourceDepth - 10;
      // A 12-bit 4095 rounds to 4097 >> 2 = 1024, is capped at 1023 and then moved up 6 bits to
      // 65472.
      return static_cast<std::uint16_t>(std::min<unsigned>((v + (1u << (shift - 1))) >> shift, 1023u) << 6);
    }
  }
}

template <int SourceDepth>
using SourceSample = std::conditional_t<SourceDepth == 8, std::uint8_t, std::uint16_t>;
template <int DestinationDepth>
using DestinationSample = std::conditional_t<DestinationDepth == 8, std::uint8_t, std::uint16_t>;

// The rows of one band of a plane of `height` rows.
struct Band {
  int index = 0;
  int count = 1;
  // A band starts where the one before it ends, so bands neither overlap nor leave rows out: 5
  // rows in 2 bands are 0 to 1 and 2 to 4. With more bands than rows, some are empty. The product
  // is taken in 64 bits to avoid overflow.
  int first(int height) const { return static_cast<int>(static_cast<std::int64_t>(height) * index / count); }
  int end(int height) const { return static_cast<int>(static_cast<std::int64_t>(height) * (index + 1) / count); }
};

template <int S, int D>
void copyLuma(const DecodedPicture& picture, platform::PixelBuffer& destination, Band band) {
  const auto& plane = picture.planes[0];
  auto* out = destination.baseAddress(0);
  const std::size_t outStride = destination.bytesPerRow(0);
  for (int y = band.first(picture.height); y < band.end(picture.height); ++y) {
    const auto* src = reinterpret_cast<const SourceSample<S>*>(plane.data + y * plane.bytesPerRow);
    auto* dst = reinterpret_cast<DestinationSample<D>*>(out + static_cast<std::size_t>(y) * outStride);
    if constexpr (S == 8 && D == 8) {
      std::memcpy(dst, src, static_cast<std::size_t>(picture.width));
    } else {
      for (int x = 0; x < picture.width; ++x) dst[x] = static_cast<DestinationSample<D>>(convertSample<S, D>(src[x]));
    }
  }
}

template <int S, int D>
void interleaveChroma(const DecodedPicture& picture, platform::PixelBuffer& destination, Band band) {
  // The sizes come from the destination's chroma plane; copyPicture calls this only when the
  // subsampling matches, so one index serves both sides.
  const int width = destination.planeWidth(1);
  const int height = destination.planeHeight(1);
  auto* out = destination.baseAddress(1);
  const std::size_t outStride = destination.bytesPerRow(1);
  const auto& cbPlane = picture.planes[1];
  const auto& crPlane = picture.planes[2];
  for (int y = band.first(height); y < band.end(height); ++y) {
    const auto* cb = reinterpret_cast<const SourceSample<S>*>(cbPlane.data + y * cbPlane.bytesPerRow);
    const auto* cr = reinterpret_cast<const SourceSample<S>*>(crPlane.data + y * crPlane.bytesPerRow);
    auto* dst = reinterpret_cast<DestinationSample<D>*>(out + static_cast<std::size_t>(y) * outStride);
    for (int x = 0; x < width; ++x) {
      dst[2 * x] = static_cast<DestinationSample<D>>(convertSample<S, D>(cb[x]));
      dst[2 * x + 1] = static_cast<DestinationSample<D>>(convertSample<S, D>(cr[x]));
    }
  }
}

// Chroma of another layout than the buffer's: the nearest sample.
template <int S, int D>
void resampleChroma(const DecodedPicture& picture, platform::PixelBuffer& destination, Band band) {
  const auto& info = destination.formatInfo();
  const int outShiftX = info.planes[1].widthDivisor == 2 ? 1 : 0;
  const int outShiftY = info.planes[1].heightDivisor == 2 ? 1 : 0;
  // Rounds up, so an odd width keeps its last chroma sample: 5 with shift 1 gives (5 + 1) >> 1 =
  // 3.
  const int inWidth = (picture.width + (1 << picture.chromaShiftX) - 1) >> picture.chromaShiftX;
  const int inHeight = (picture.height + (1 << picture.chromaShiftY) - 1) >> picture.chromaShiftY;
  const int width = destination.planeWidth(1);
  const int height = destination.planeHeight(1);
  auto* out = destination.baseAddress(1);
  const std::size_t outStride = destination.bytesPerRow(1);
  for (int y = band.first(height); y < band.end(height); ++y) {
    // Goes through luma coordinates: the output row is scaled up to a luma row, then down to a
    // source row. From half height to full, row 5 reads 5 >> 1 = 2; from full height to half, row
    // 3 reads 6. The clamp keeps the index inside the source plane.
    const int sy = std::min((y << outShiftY) >> picture.chromaShiftY, inHeight - 1);
    const auto* cb =
        reinterpret_cast<const SourceSample<S>*>(picture.planes[1].data + sy * picture.planes[1].bytesPerRow);
    const auto* cr =
        reinterpret_cast<const SourceSample<S>*>(picture.planes[2].data + sy * picture.planes[2].bytesPerRow);
    auto* dst = reinterpret_cast<DestinationSample<D>*>(out + static_cast<std::size_t>(y) * outStride);
    for (int x = 0; x < width; ++x) {
      const int sx = std::min((x << outShiftX) >> picture.chromaShiftX, inWidth - 1);
      dst[2 * x] = static_cast<DestinationSample<D>>(convertSample<S, D>(cb[sx]));
      dst[2 * x + 1] = static_cast<DestinationSample<D>>(convertSample<S, D>(cr[sx]));
    }
  }
}

template <int D>
void fillNeutralChroma(platform::PixelBuffer& destination, Band band) {
  const int width = destination.planeWidth(1);
  const int height = destination.planeHeight(1);
  for (int y = band.first(height); y < band.end(height); ++y) {
    auto* dst = reinterpret_cast<DestinationSample<D>*>(destination.baseAddress(1) +
                                                        static_cast<std::size_t>(y) * destination.bytesPerRow(1));
    // Mid-scale chroma means no colour. 512 << 6 is 32768, the same word that convertSample makes
    // of an 8-bit 128.
    const auto neutral = static_cast<DestinationSample<D>>(D == 8 ? 128 : 512 << 6);
    std::fill(dst, dst + 2 * width, neutral);
  }
}

template <int S, int D>
void copyPicture(const DecodedPicture& picture, platform::PixelBuffer& destination, Band band) {
  // With lumaInPlace set, the luma already lies in the destination, which canCopyDecodedPicture
  // has checked by address and stride.
  if (!picture.lumaInPlace) copyLuma<S, D>(picture, destination, band);
  if (picture.monochrome) {
    fillNeutralChroma<D>(destination, band);
    return;
  }
  const auto& info = destination.formatInfo();
  const bool sameLayout = (info.planes[1].widthDivisor == (1 << picture.chromaShiftX)) &&
                          (info.planes[1].heightDivisor == (1 << picture.chromaShiftY));
  if (sameLayout) {
    interleaveChroma<S, D>(picture, destination, band);
  } else {
    resampleChroma<S, D>(picture, destination, band);
  }
}

template <int D>
bool copyToDepth(const DecodedPicture& picture, platform::PixelBuffer& destination, Band band) {
  // Turns the run-time depth into a template argument. The cases must match the depths
  // canCopyDecodedPicture accepts, or a picture it approves would fail here.
  switch (picture.bitDepth) {
    case 8: copyPicture<8, D>(picture, destination, band); return true;
    case 9: copyPicture<9, D>(picture, destination, band); return true;
    case 10: copyPicture<10, D>(picture, destination, band); return true;
    case 12: copyPicture<12, D>(picture, destination, band); return true;
    default: return false;
  }
}

bool wellFormed(const DecodedPicture& picture) {
  if (picture.width < 1 || picture.height < 1) return false;
  if (picture.chromaShiftX < 0 || picture.chromaShiftX > 1 || picture.chromaShiftY < 0 || picture.chromaShiftY > 1) {
    return false;
  }
  const int planes = picture.monochrome ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    if (picture.planes[static_cast<std::size_t>(p)].data == nullptr) return false;
  }
  return true;
}

// Start address and stride must both agree and both sides must hold bytes; with another stride,
// rows after the first would lie elsewhere.
bool lumaIsInPlace(const DecodedPicture& picture, const platform::PixelBuffer& destination) {
  return picture.bitDepth == 8 && destination.formatInfo().storage == platform::SampleStorage::uint8 &&
         picture.planes[0].data == destination.baseAddress(0) &&
         picture.planes[0].bytesPerRow == static_cast<std::ptrdiff_t>(destination.bytesPerRow(0));
}

}  // namespace

bool canCopyDecodedPicture(const DecodedPicture& picture, const platform::PixelBuffer& destination) {
  const auto& info = destination.formatInfo();
  const bool biPlanar = !info.isRGB && info.planeCount == 2 && info.chroma != platform::PixelChroma::rgb;
  const bool depth = picture.bitDepth == 8 || picture.bitDepth == 9 || picture.bitDepth == 10 || picture.bitDepth == 12;
  const bool storage =
      info.storage == platform::SampleStorage::uint8 || info.storage == platform::SampleStorage::high10In16;
  return biPlanar && storage && depth && wellFormed(picture) && destination.width() == picture.width &&
         destination.height() == picture.height && (!picture.lumaInPlace || lumaIsInPlace(picture, destination));
}

bool copyDecodedPicture(const DecodedPicture& picture, platform::PixelBuffer& destination, int band, int bandCount) {
  // A refused call writes nothing. The picture is complete once each band from 0 to bandCount - 1
  // has been copied with the same bandCount.
  if (bandCount < 1 || band < 0 || band >= bandCount || !canCopyDecodedPicture(picture, destination)) return false;
  const Band rows{band, bandCount};
  if (destination.formatInfo().storage == platform::SampleStorage::uint8) {
    return copyToDepth<8>(picture, destination, rows);
  }
  return copyToDepth<10>(picture, destination, rows);
}

}  // namespace qel::codecs
