/*
 * Checks an owned image of 4-byte RGBA pixels: its creation, pixel and row access, comparison, and
 * copying from outside bytes. Creation takes a size and optionally a colour space and a row
 * length, and reports refusals as error values, so each test checks the result before using the
 * image. Rows may be longer than their pixels, and several tests use such padding to show that it
 * stays out of row views and comparisons.
 */
#include "platform/media/rgba8_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qel::platform {
namespace {

TEST(Rgba8ImageTest, StartsTransparentBlackInSrgb) {
  const auto image = Rgba8Image::create(3, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3);
  EXPECT_EQ(image->height(), 2);
  EXPECT_EQ(image->bytesPerRow(), 12u);
  EXPECT_EQ(image->bytes().size(), 24u);
  EXPECT_EQ(image->colorSpace().name, kCGColorSpaceSRGB);
  EXPECT_EQ(image->pixel(2, 1), Rgba8{});
  EXPECT_EQ(image->alphaMode(), AlphaMode::straight);
  EXPECT_TRUE(Rgba8Image().isEmpty());
}

TEST(Rgba8ImageTest, PixelsLandInPaddedRowsInRgbaOrder) {
  auto image = Rgba8Image::create(2, 3, *ColorSpace::named(kCGColorSpaceDisplayP3), 16);
  ASSERT_TRUE(image);
  // With 16 bytes per row, pixel (1, 2) starts at 2 * 16 + 1 * 4 = 36, so red is byte 36 and alpha
  // is byte 39.
  image->setPixel(1, 2, {10, 20, 30, 40});
  EXPECT_EQ(image->pixel(1, 2), (Rgba8{10, 20, 30, 40}));
  const auto bytes = image->bytes();
  EXPECT_EQ(bytes[2 * 16 + 4], 10);
  EXPECT_EQ(bytes[2 * 16 + 7], 40);
  // The row view holds just the 2 * 4 = 8 pixel bytes and leaves out the 8 bytes of padding.
  EXPECT_EQ(image->row(2).size(), 8u);
  EXPECT_EQ(image->row(2).data(), bytes.data() + 32);
  EXPECT_EQ(image->colorSpace().name, kCGColorSpaceDisplayP3);
}

TEST(Rgba8ImageTest, AccessOutsideTheImageIsHarmless) {
  auto image = Rgba8Image::create(2, 2);
  ASSERT_TRUE(image);
  image->fill({1, 2, 3, 255});
  const Rgba8Image before = *image;
  // Each pair steps just outside one edge: left, right, top, bottom.
  for (const auto& [x, y] : {std::pair{-1, 0}, std::pair{2, 0}, std::pair{0, -1}, std::pair{0, 2}}) {
    image->setPixel(x, y, {9, 9, 9, 9});
    EXPECT_EQ(image->pixel(x, y), Rgba8{});
  }
  EXPECT_EQ(*image, before);
  EXPECT_TRUE(image->row(2).empty());
  EXPECT_TRUE(image->row(-1).empty());
}

TEST(Rgba8ImageTest, EqualityIgnoresRowPadding) {
  auto tight = Rgba8Image::create(2, 2);
  auto padded = Rgba8Image::create(2, 2, ColorSpace::sRGB(), 64);
  ASSERT_TRUE(tight && padded);
  tight->fill({5, 6, 7, 8});
  padded->fill({5, 6, 7, 8});
  // Row 0 uses bytes 0 to 7 of its 64, so byte 60 belongs to no pixel.
  padded->bytes()[60] = 0xEE;  // padding
  EXPECT_EQ(*tight, *padded);
  padded->setPixel(0, 1, {5, 6, 7, 9});
  EXPECT_NE(*tight, *padded);
  padded->setPixel(0, 1, {5, 6, 7, 8});
  padded->setAlphaMode(AlphaMode::premultiplied);
  EXPECT_NE(*tight, *padded);
  padded->setAlphaMode(AlphaMode::straight);
  padded->setColorSpace(*ColorSpace::named(kCGColorSpaceITUR_709));
  EXPECT_NE(*tight, *padded);
}

TEST(Rgba8ImageTest, CopyOfTakesTheBytesAndKeepsNoLinkToThem) {
  // Seventeen bytes: a 2x2 image takes the first 16 and ignores the last, while 2x3 would need 24
  // and is refused.
  std::vector<std::uint8_t> source{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99};
  auto image = Rgba8Image::copyOf(2, 2, source, ColorSpace::sRGB(), AlphaMode::premultiplied);
  ASSERT_TRUE(image);
  // Overwriting the source shows that the image holds its own copy.
  source.assign(source.size(), 0);
  EXPECT_EQ(image->bytesPerRow(), 8u);
  EXPECT_EQ(image->pixel(1, 1), (Rgba8{13, 14, 15, 16}));
  EXPECT_EQ(image->alphaMode(), AlphaMode::premultiplied);
  EXPECT_EQ(Rgba8Image::copyOf(2, 3, source).error(), Rgba8ImageError::tooFewBytes);
  EXPECT_EQ(Rgba8Image::copyOf(0, 3, source).error(), Rgba8ImageError::invalidDimensions);
}

TEST(Rgba8ImageTest, RefusesBadSizes) {
  EXPECT_EQ(Rgba8Image::create(0, 4).error(), Rgba8ImageError::invalidDimensions);
  EXPECT_EQ(Rgba8Image::create(4, 32769).error(), Rgba8ImageError::invalidDimensions);
  // Four pixels need 16 bytes, so a row of 15 is one too short.
  EXPECT_EQ(Rgba8Image::create(4, 4, ColorSpace::sRGB(), 15).error(), Rgba8ImageError::invalidRowBytes);
  // Each side alone is within the limit, but together they need 32768 * 32768 * 4 bytes, which is
  // 4 GiB.
  EXPECT_EQ(Rgba8Image::create(32768, 32768).error(), Rgba8ImageError::sizeTooLarge);
  EXPECT_EQ(Rgba8Image::create(4, 4, ColorSpace::sRGB(), SIZE_MAX).error(), Rgba8ImageError::sizeTooLarge);
}

}  // namespace
}  // namespace qel::platform
