/*
 * Checks the table of pixel formats, the plane geometry worked out from its entries, and the
 * packing of samples into their byte layouts. The table tests compare entries with sets and rows
 * written out here, and the geometry tests hand a looked-up entry to planeGeometry(). The packing
 * tests first compare against words or bytes worked out by hand and then read the value back,
 * because a round trip alone would pass if both directions shared a mistake. No state passes
 * between the tests.
 */
#include "platform/media/pixel_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

namespace qel::platform {
namespace {

TEST(PixelFormatTest, RangeAndRgbFlagsMatchTheColourSets) {
  // The colour code decides full range and RGB-ness from these sets; the
  // table must agree with them for every format it knows.
  const std::set<FourCharCode> rgb{fourCC("BGRA"), fourCC("RGBA"), fourCC("l10r"), fourCC("RGhA"), 32,
                                   fourCC("r210"), fourCC("R12B")};
  // This set starts with the YCbCr codes alone. The RGB codes are merged in below, so an entry
  // that is RGB but not marked full range fails.
  std::set<FourCharCode> full{fourCC("420f"), fourCC("422f"), fourCC("444f"), fourCC("xf20"),
                              fourCC("xf22"), fourCC("xf44"), fourCC("yuvf")};
  full.insert(rgb.begin(), rgb.end());
  for (const PixelFormatInfo& format : allPixelFormats()) {
    SCOPED_TRACE(fourCCText(format.code));
    EXPECT_EQ(format.isRGB, rgb.contains(format.code));
    EXPECT_EQ(format.isFullRange, full.contains(format.code));
    EXPECT_EQ(format.isRGB, format.chroma == PixelChroma::rgb);
    // Compares addresses, not contents: the lookup must hand out the table's own entry. A code
    // listed twice would fail for one of its two entries.
    EXPECT_EQ(pixelFormatInfo(format.code), &format);
  }
  // Pins the table's size, so adding a format means changing this number too, and the sets above
  // if the format is RGB or full range.
  EXPECT_EQ(allPixelFormats().size(), 23u);
  EXPECT_EQ(pixelFormatInfo(fourCC("r21x")), nullptr);
  EXPECT_EQ(pixelFormatInfo(0), nullptr);
}

TEST(PixelFormatTest, DescribesLayoutAndDepth) {
  struct Case {
    FourCharCode code;
    int planes;
    int bitDepth;
    SampleStorage storage;
    PixelChroma chroma;
  };
  const std::array cases{
      Case{fourCC("420v"), 2, 8, SampleStorage::uint8, PixelChroma::yuv420},
      Case{fourCC("xf22"), 2, 10, SampleStorage::high10In16, PixelChroma::yuv422},
      Case{fourCC("x444"), 2, 10, SampleStorage::high10In16, PixelChroma::yuv444},
      Case{fourCC("2vuy"), 1, 8, SampleStorage::uint8, PixelChroma::yuv422},
      Case{fourCC("v210"), 1, 10, SampleStorage::v210, PixelChroma::yuv422},
      Case{fourCC("y420"), 3, 8, SampleStorage::uint8, PixelChroma::yuv420},
      Case{32, 1, 8, SampleStorage::uint8, PixelChroma::rgb},
      Case{fourCC("l10r"), 1, 10, SampleStorage::argb2101010, PixelChroma::rgb},
      Case{fourCC("RGhA"), 1, 16, SampleStorage::float16, PixelChroma::rgb},
      Case{fourCC("r210"), 1, 10, SampleStorage::r210, PixelChroma::rgb},
      Case{fourCC("R12B"), 1, 12, SampleStorage::r12b, PixelChroma::rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fourCCText(c.code));
    const PixelFormatInfo* format = pixelFormatInfo(c.code);
    // Must be an ASSERT, since the lines below dereference the pointer.
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->planeCount, c.planes);
    EXPECT_EQ(format->planeFormats().size(), std::size_t(c.planes));
    EXPECT_EQ(format->bitDepth, c.bitDepth);
    EXPECT_EQ(format->storage, c.storage);
    EXPECT_EQ(format->chroma, c.chroma);
  }
  EXPECT_EQ(pixelFormatInfo(fourCC("2vuy"))->planes[0].components, "CbYCrY");
  EXPECT_EQ(pixelFormatInfo(fourCC("yuvf"))->planes[0].components, "YCbYCr");
  EXPECT_EQ(pixelFormatInfo(32)->planes[0].components, "ARGB");
}

TEST(PixelFormatTest, PlaneGeometryRoundsChromaUpForOddSizes) {
  struct Case {
    FourCharCode code;
    std::int64_t width, height;
    std::size_t plane;
    PixelPlaneGeometry expected;
  };
  // Expected values are width, height and minimum bytes per row. For 420v at 5x3, plane 1 halves
  // both sides upwards to 3x2, and two bytes per CbCr pair give 6; x420 doubles that to 12. 2vuy
  // stores pixel pairs in 4 bytes, so 5 pixels need 3 pairs, or 12. v210 stores 6 pixels in 16
  // bytes, so 7 need two groups, or 32. R12B stores 8 pixels in 36 bytes, so 9 need 72.
  const std::array cases{
      Case{fourCC("420v"), 5, 3, 0, {5, 3, 5}},
      Case{fourCC("420v"), 5, 3, 1, {3, 2, 6}},
      Case{fourCC("x420"), 5, 3, 1, {3, 2, 12}},
      Case{fourCC("x422"), 5, 3, 0, {5, 3, 10}},
      Case{fourCC("x422"), 5, 3, 1, {3, 3, 12}},
      Case{fourCC("444f"), 5, 3, 1, {5, 3, 10}},
      Case{fourCC("xf44"), 1, 1, 1, {1, 1, 4}},
      Case{fourCC("2vuy"), 5, 1, 0, {5, 1, 12}},
      Case{fourCC("v210"), 7, 1, 0, {7, 1, 32}},
      Case{fourCC("v210"), 6, 1, 0, {6, 1, 16}},
      Case{fourCC("y420"), 5, 3, 2, {3, 2, 3}},
      Case{fourCC("RGhA"), 3, 1, 0, {3, 1, 24}},
      Case{fourCC("R12B"), 320, 1, 0, {320, 1, 1440}},
      Case{fourCC("R12B"), 9, 1, 0, {9, 1, 72}},
      Case{fourCC("BGRA"), 32768, 32768, 0, {32768, 32768, 131072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fourCCText(c.code) + " plane " + std::to_string(c.plane));
    const auto geometry = planeGeometry(*pixelFormatInfo(c.code), c.plane, c.width, c.height);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(*geometry, c.expected);
  }
}

TEST(PixelFormatTest, PlaneGeometryRefusesMissingPlanesAndBadSizes) {
  const PixelFormatInfo& bgra = *pixelFormatInfo(fourCC("BGRA"));
  // Plane indexes start at zero: BGRA has plane 0 alone and 420v has planes 0 and 1, so each of
  // these asks for one past the last.
  EXPECT_FALSE(planeGeometry(bgra, 1, 16, 16));
  EXPECT_FALSE(planeGeometry(*pixelFormatInfo(fourCC("420v")), 2, 16, 16));
  EXPECT_FALSE(planeGeometry(bgra, 0, 0, 16));
  EXPECT_FALSE(planeGeometry(bgra, 0, 16, -1));
  EXPECT_FALSE(planeGeometry(bgra, 0, kMaximumPixelDimension + 1, 16));
  // A height this large would overflow if it were multiplied before being compared with the limit.
  EXPECT_FALSE(planeGeometry(bgra, 0, 16, INT64_MAX));
}

TEST(PixelFormatTest, TenBitSamplesSitInTheHighBitsOfLittleEndianWords) {
  // The sample is shifted left by 6: 1023 << 6 is 0xFFC0 and 64 << 6 is 0x1000.
  EXPECT_EQ(packHigh10(1023), 0xFFC0);
  EXPECT_EQ(packHigh10(64), 0x1000);
  EXPECT_EQ(packHigh10(0x7FF), 0xFFC0);  // only the low 10 bits count
  EXPECT_EQ(unpackHigh10(0xFFC0), 1023);
  EXPECT_EQ(unpackHigh10(0x103F), 64);  // stray low bits are ignored

  std::array<std::uint8_t, 2> bytes{};
  storeHigh10(bytes.data(), 940);
  EXPECT_EQ(bytes[0], 0x00);  // 940 << 6 = 0xEB00
  EXPECT_EQ(bytes[1], 0xEB);
  EXPECT_EQ(loadHigh10(bytes.data()), 940);
  for (std::uint16_t sample = 0; sample < 1024; ++sample) {
    storeHigh10(bytes.data(), sample);
    ASSERT_EQ(loadHigh10(bytes.data()), sample);
  }
}

TEST(PixelFormatTest, V210GroupsPackInWordOrder) {
  // The members are six luma samples, then three Cb, then three Cr, as the words worked out below
  // show.
  const V210Group group{{2, 4, 6, 8, 10, 1023}, {1, 5, 9}, {3, 7, 1000}};
  std::array<std::uint8_t, kV210GroupBytes> bytes{};
  packV210Group(group, bytes);
  // First word: Cb0 | Y0 << 10 | Cr0 << 20 = 0x00300801, little-endian.
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x08);
  EXPECT_EQ(bytes[2], 0x30);
  EXPECT_EQ(bytes[3], 0x00);
  // Last word: Y4 | Cr2 << 10 | Y5 << 20 = 10 | 1000 << 10 | 1023 << 20.
  const std::uint32_t last = 10u | (1000u << 10) | (1023u << 20);
  // The last of the four words starts at byte 12. Its value is 0x3FFFA00A, so byte 12 is 0x0A and
  // byte 15 is 0x3F, with the top two bits left clear.
  EXPECT_EQ(bytes[12], last & 0xFF);
  EXPECT_EQ(bytes[15], last >> 24);
  EXPECT_EQ(unpackV210Group(bytes), group);
}

TEST(PixelFormatTest, Argb2101010PacksAlphaOnTop) {
  const Argb2101010 pixel{.red = 1023, .green = 0, .blue = 1, .alpha = 3};
  // Alpha 3 << 30, red 1023 << 20, green 0 << 10 and blue 1 add up to 0xFFF00001.
  EXPECT_EQ(packArgb2101010(pixel), 0xFFF00001u);
  EXPECT_EQ(unpackArgb2101010(0xFFF00001u), pixel);
  const Argb2101010 mid{.red = 512, .green = 64, .blue = 940, .alpha = 1};
  EXPECT_EQ(unpackArgb2101010(packArgb2101010(mid)), mid);
}

TEST(PixelFormatTest, R210IsBigEndianWithRedOnTop) {
  std::array<std::uint8_t, 4> bytes{};
  packR210(Rgb10{.red = 1023, .green = 0, .blue = 1}, bytes);
  // The word is 1023 << 20 | 0 << 10 | 1 = 0x3FF00001, stored with its highest byte first.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x3F, 0xF0, 0x00, 0x01}));
  const Rgb10 mid{.red = 64, .green = 512, .blue = 940};
  packR210(mid, bytes);
  EXPECT_EQ(unpackR210(bytes), mid);
  const auto geometry = planeGeometry(*pixelFormatInfo(fourCC("r210")), 0, 3, 1);
  ASSERT_TRUE(geometry);
  // Three pixels of 4 bytes make 12. The 256-byte row alignment is a separate field and does not
  // enter the minimum.
  EXPECT_EQ(geometry->minimumBytesPerRow, 12u);
  EXPECT_EQ(pixelFormatInfo(fourCC("r210"))->rowAlignment, 256);
}

}  // namespace
}  // namespace qel::platform
