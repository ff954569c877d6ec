/*
 * Works on captured RGB pictures in place or by copy: draws a cursor over them, converts between
 * 8-bit BGRA and 10-bit l10r, and records opacity and colour space as attachments. Both layouts
 * use four bytes a pixel, so the loops share their addressing and differ only in how channels are
 * packed. Pixel values and colour tags are handled separately: tagging converts no pixels, and
 * layout conversion carries the attachments over.
 */
#include "platform/screen/screen_frame_pixels.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/media/color_space.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform::screen {
namespace {

constexpr FourCharCode kBGRA = fourCC("BGRA");
constexpr FourCharCode kL10r = fourCC("l10r");

// memcpy avoids the alignment and aliasing trouble of reading a byte row through a word pointer.
std::uint32_t loadWord(const std::uint8_t* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

void storeWord(std::uint8_t* bytes, std::uint32_t word) { std::memcpy(bytes, &word, 4); }

// Premultiplied "over" of one 8-bit channel.
std::uint32_t over8(std::uint32_t cursor, std::uint32_t picture, std::uint32_t alpha) {
  // Adding 127 rounds the division to nearest. Cursor 128 at alpha 128 over picture 200 gives 128
  // + (200 * 127 + 127) / 255 = 228. The cap catches cursor colours larger than their alpha, which
  // would otherwise wrap when stored in a byte.
  return std::min<std::uint32_t>(255, cursor + (picture * (255 - alpha) + 127) / 255);
}

std::uint32_t over10(std::uint32_t cursor8, std::uint32_t picture, std::uint32_t alpha) {
  // Repeating the top two bits at the bottom stretches 8 bits over the full 10-bit range: 255
  // becomes 1023 and 128 becomes 514. Alpha stays in 0 to 255, since it serves only as a ratio.
  const std::uint32_t cursor = (cursor8 << 2) | (cursor8 >> 6);
  return std::min<std::uint32_t>(1023, cursor + (picture * (255 - alpha) + 127) / 255);
}

}  // namespace

void markOpaque(PixelBuffer& picture) {
  picture.attachments().set(kCVImageBufferAlphaChannelIsOpaque, true);
}

void blendCursor(PixelBuffer& picture, const CursorImage& cursor) {
  const bool tenBit = picture.pixelFormat() == kL10r;
  if (!tenBit && picture.pixelFormat() != kBGRA) return;
  if (cursor.width < 1 || cursor.height < 1) return;
  // A pixel list shorter than width times height would be read past its end, so such a cursor is
  // not drawn.
  if (cursor.pixels.size() < static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) return;
  // Clips the cursor to the picture. With x = -3 and width 10, columns 0 to 6 are drawn, starting
  // at cursor column 3. A cursor wholly outside leaves an empty range, and the loops do nothing.
  const int firstY = std::max(0, cursor.y), lastY = std::min(picture.height(), cursor.y + cursor.height);
  const int firstX = std::max(0, cursor.x), lastX = std::min(picture.width(), cursor.x + cursor.width);
  for (int y = firstY; y < lastY; ++y) {
    auto* row = picture.row(0, y).data();
    for (int x = firstX; x < lastX; ++x) {
      const std::uint32_t argb =
          cursor.pixels[static_cast<std::size_t>(y - cursor.y) * static_cast<std::size_t>(cursor.width) +
                        static_cast<std::size_t>(x - cursor.x)];
      const std::uint32_t alpha = argb >> 24;
      // Fully transparent cursor pixels leave the picture untouched, even if their colour bits are
      // not zero.
      if (alpha == 0) continue;
      const std::uint32_t red = (argb >> 16) & 0xFF, green = (argb >> 8) & 0xFF, blue = argb & 0xFF;
      auto* pixel = row + 4 * static_cast<std::size_t>(x);
      const std::uint32_t word = loadWord(pixel);
      if (tenBit) {
        const std::uint32_t r = over10(red, (word >> 20) & 0x3FF, alpha);
        const std::uint32_t g = over10(green, (word >> 10) & 0x3FF, alpha);
        const std::uint32_t b = over10(blue, word & 0x3FF, alpha);
        // The top two bits of the word are kept as they were; the BGRA branch likewise leaves byte
        // 3 alone.
        storeWord(pixel, (word & 0xC000'0000U) | (r << 20) | (g << 10) | b);
      } else {
        pixel[0] = static_cast<std::uint8_t>(over8(blue, pixel[0], alpha));
        pixel[1] = static_cast<std::uint8_t>(over8(green, pixel[1], alpha));
        pixel[2] = static_cast<std::uint8_t>(over8(red, pixel[2], alpha));
      }
    }
  }
}

std::shared_ptr<PixelBuffer> convertRgbLayout(const PixelBuffer& picture, FourCharCode target) {
  const auto source = picture.pixelFormat();
  // Equal source and target layouts also give null, so null can mean that no conversion applies as
  // well as that creating the buffer failed.
  if (!((source == kBGRA && target == kL10r) || (source == kL10r && target == kBGRA))) return nullptr;
  auto made = PixelBuffer::create(target, picture.width(), picture.height());
  if (!made) return nullptr;
  auto& output = **made;
  for (int y = 0; y < picture.height(); ++y) {
    const auto* from = picture.row(0, y).data();
    auto* to = output.row(0, y).data();
    for (int x = 0; x < picture.width(); ++x) {
      const auto* pixel = from + 4 * static_cast<std::size_t>(x);
      if (target == kL10r) {
        // Same bit repetition as in over10(): 200 becomes 803. The other direction drops the low
        // two bits, and 803 >> 2 is 200 again, so 8-bit colour survives a round trip, while 10-bit
        // colour loses its finest steps.
        const auto widen = [](std::uint32_t v) { return (v << 2) | (v >> 6); };
        storeWord(to + 4 * static_cast<std::size_t>(x),
                  0xC000'0000U | (widen(pixel[2]) << 20) | (widen(pixel[1]) << 10) | widen(pixel[0]));
      } else {
        const std::uint32_t word = loadWord(pixel);
        auto* out = to + 4 * static_cast<std::size_t>(x);
        out[0] = static_cast<std::uint8_t>((word & 0x3FF) >> 2);
        out[1] = static_cast<std::uint8_t>(((word >> 10) & 0x3FF) >> 2);
        out[2] = static_cast<std::uint8_t>(((word >> 20) & 0x3FF) >> 2);
        // Alpha is not carried over in either direction: the result is written opaque, here as 255
        // and in l10r as both top bits set.
        out[3] = 255;
      }
    }
  }
  picture.attachments().propagateTo(output.attachments());
  return std::move(*made);
}

void attachColorSpace(PixelBuffer& picture, std::string_view colorSpaceName) {
  struct Tags {
    std::string_view name;
    std::string_view primaries;
    std::string_view transfer;
  };
  static constexpr Tags kTable[] = {
      {kCGColorSpaceSRGB, kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_sRGB},
      {kCGColorSpaceDisplayP3, kCVImageBufferColorPrimaries_P3_D65, kCVImageBufferTransferFunction_sRGB},
      {kCGColorSpaceITUR_709, kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_ITU_R_709_2},
      {kCGColorSpaceITUR_2020, kCVImageBufferColorPrimaries_ITU_R_2020, kCVImageBufferTransferFunction_ITU_R_2020},
      {kCGColorSpaceITUR_2100_PQ, kCVImageBufferColorPrimaries_ITU_R_2020,
       kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ},
      {kCGColorSpaceITUR_2100_HLG, kCVImageBufferColorPrimaries_ITU_R_2020,
       kCVImageBufferTransferFunction_ITU_R_2100_HLG},
      {kCGColorSpaceDisplayP3_PQ, kCVImageBufferColorPrimaries_P3_D65, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ},
      {kCGColorSpaceDisplayP3_HLG, kCVImageBufferColorPrimaries_P3_D65, kCVImageBufferTransferFunction_ITU_R_2100_HLG},
  };
  const auto* tags = std::find_if(std::begin(kTable), std::end(kTable),
                                  [&](const Tags& entry) { return entry.name == colorSpaceName; });
  // An unknown name leaves the attachments as they are, including colour tags set earlier.
  if (tags == std::end(kTable)) return;
  auto& attachments = picture.attachments();
  attachments.set(kCVImageBufferColorPrimariesKey, std::string(tags->primaries));
  attachments.set(kCVImageBufferTransferFunctionKey, std::string(tags->transfer));
  // Primaries and transfer function are already set by now, so they remain even when no ColorSpace
  // can be made from the name.
  if (auto space = ColorSpace::named(colorSpaceName)) attachments.set(kCVImageBufferCGColorSpaceKey, std::move(*space));
}

}  // namespace qel::platform::screen
