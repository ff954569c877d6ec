/*
 * Tests that ScopeLumaSampler reads luma codes out of pixel buffers and hands them on in the form
 * ScopeLumaHistogram::counts takes. Several tests let paintLuma() write a known pattern through
 * the byte layout of the format, then build a sampler with make() and compare code() with the
 * pattern. The call operator returns the same sample as a float, which level() must turn back into
 * the code. Formats without coded luma, points outside the picture and tightly sized foreign
 * memory cover the limits.
 */
#include "color/scopes/scope_luma_sampler.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "color/scopes/scope_luma_histogram.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::color {
namespace {

using platform::fourCC;
using platform::FourCharCode;
using platform::PixelBuffer;

// Neighbours differ by 37 across and 101 down, modulo the code range, so a read from a wrong pixel
// or row shows up: (0, 0) is 5, (1, 0) is 42 and (0, 1) is 106.
int pattern(int x, int y, int depth) { return (x * 37 + y * 101 + 5) % (depth >= 10 ? 1024 : 256); }

// Writes pattern() into the luma of a buffer, through the format's own layout.
void paintLuma(PixelBuffer& buffer, int depth) {
  const FourCharCode code = buffer.pixelFormat();
  for (int y = 0; y < buffer.height(); ++y) {
    std::span<std::uint8_t> row = buffer.row(0, y);
    for (int x = 0; x < buffer.width(); ++x) {
      const int value = pattern(x, y, depth);
      const auto column = static_cast<std::size_t>(x);
      if (code == fourCC("2vuy")) {
        // '2vuy' keeps luma in the odd bytes and 'yuvf' in the even ones, so x = 3 is byte 7 here
        // and byte 6 in the next branch.
        row[2 * column + 1] = static_cast<std::uint8_t>(value);
      } else if (code == fourCC("yuvf")) {
        row[2 * column] = static_cast<std::uint8_t>(value);
      } else if (code == fourCC("v210")) {
        // A 'v210' group packs six pixels into 16 bytes, so x = 8 is sample 2 of group 1.
        const std::size_t group = column / 6;
        auto bytes = row.subspan(group * 16).first<16>();
        // Samples share 32-bit words, so the group is unpacked, changed and packed again. Writing
        // it from scratch would erase the pixels painted before.
        platform::V210Group samples = platform::unpackV210Group(bytes);
        samples.y[column % 6] = static_cast<std::uint16_t>(value);
        platform::packV210Group(samples, bytes);
      } else if (depth >= 10) {
        // Each sample takes two bytes here, hence the doubled offset. 'v210' is 10-bit too but
        // packed differently, so its branch has to come before this one.
        platform::storeHigh10(&row[2 * column], static_cast<std::uint16_t>(value));
      } else {
        row[column] = static_cast<std::uint8_t>(value);
      }
    }
  }
}

TEST(ScopeLumaSampler, ReadsTheLumaOfEveryCodedLumaFormat) {
  const FourCharCode formats[] = {fourCC("420v"), fourCC("420f"), fourCC("422v"), fourCC("422f"),
                                  fourCC("444v"), fourCC("444f"), fourCC("2vuy"), fourCC("yuvf"),
                                  fourCC("y420"), fourCC("x420"), fourCC("xf20"), fourCC("x422"),
                                  fourCC("xf22"), fourCC("x444"), fourCC("xf44"), fourCC("v210")};
  // Odd sizes: partial chroma, partial 'v210' groups and 4:2:2 pairs.
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 3}, {13, 5}, {48, 2}, {49, 1}};
  for (const FourCharCode code : formats) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(platform::fourCCText(code) + " " + std::to_string(width) + "x" + std::to_string(height));
      auto created = PixelBuffer::create(code, width, height);
      ASSERT_TRUE(created.has_value());
      PixelBuffer& buffer = **created;
      // One depth taken from the format chooses the pattern range and the write layout, and is
      // also what the sampler must report.
      const int depth = buffer.formatInfo().bitDepth;
      paintLuma(buffer, depth);

      const auto sampler = ScopeLumaSampler::make(buffer);
      ASSERT_TRUE(sampler.has_value());
      EXPECT_EQ(sampler->depth(), depth);
      EXPECT_EQ(sampler->width(), width);
      EXPECT_EQ(sampler->height(), height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(sampler->code(x, y), pattern(x, y, depth)) << x << "," << y;
          // Checks the float path as well: after scaling and rounding, level() must arrive at the
          // very same code, or the waveform would count the pixel in a neighbouring level.
          ASSERT_EQ(ScopeLumaHistogram::level((*sampler)(x, y), depth), pattern(x, y, depth)) << x << "," << y;
        }
      }
    }
  }
}

TEST(ScopeLumaSampler, OutsideThePictureReadsZero) {
  auto created = PixelBuffer::create(fourCC("x420"), 5, 3);
  ASSERT_TRUE(created.has_value());
  // Painting first exposes a read that is clamped to the edge, which would return a pattern value
  // such as the 5 at (0, 0) instead of 0.
  paintLuma(**created, 10);
  const auto sampler = ScopeLumaSampler::make(**created);
  ASSERT_TRUE(sampler.has_value());
  // At 2^30 the byte offset of a two-byte sample is 2^31, which overflows an int, so these points
  // must be turned away before such an offset is computed.
  for (const auto& [x, y] : {std::pair{-1, 0}, std::pair{5, 0}, std::pair{0, -1}, std::pair{0, 3},
                             std::pair{1 << 30, 1}, std::pair{-(1 << 30), 1}}) {
    EXPECT_EQ(sampler->code(x, y), 0) << x << "," << y;
    EXPECT_EQ((*sampler)(x, y), 0.0f);
  }
}

TEST(ScopeLumaSampler, NoSamplerForPicturesWithoutCodedLuma) {
  for (const FourCharCode code : {fourCC("BGRA"), fourCC("RGBA"), fourCC("l10r"), fourCC("RGhA"), FourCharCode{32}}) {
    auto created = PixelBuffer::create(code, 4, 4);
    // Creation has to succeed, so that a missing sampler is due to the format and not to a failed
    // buffer.
    ASSERT_TRUE(created.has_value()) << platform::fourCCText(code);
    EXPECT_FALSE(ScopeLumaSampler::make(**created).has_value()) << platform::fourCCText(code);
  }
}

TEST(ScopeLumaSampler, ForeignRowsOfExactLengthAreNeverOverread) {
  // Each plane in its own exactly sized heap block, rows without padding:
  // any read past a row's samples would leave the block (and the address
  // sanitizer would say so).
  struct Case {
    FourCharCode code;
    int width;
    std::size_t lumaRowBytes;
  };
  // Minimum luma rows for 7 pixels: one byte each gives 7, two bytes each give 14, four '2vuy'
  // pairs of 4 bytes give 16, and two 'v210' groups of 16 bytes give 32.
  const Case cases[] = {
      {fourCC("420v"), 7, 7},
      {fourCC("x422"), 7, 14},
      {fourCC("2vuy"), 7, 16},
      {fourCC("v210"), 7, 32},
  };
  const int height = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::fourCCText(c.code));
    const platform::PixelFormatInfo& info = *platform::pixelFormatInfo(c.code);
    // Owns the plane memory, as the release callback passed to wrap() does nothing. It is declared
    // before the wrapped buffer and so destroyed after it. Growing the vector moves the pointers
    // but not the blocks, so the addresses in planes stay valid.
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::vector<platform::ForeignPlane> planes;
    for (std::size_t p = 0; p < static_cast<std::size_t>(info.planeCount); ++p) {
      const auto geometry = platform::planeGeometry(info, p, c.width, height);
      ASSERT_TRUE(geometry.has_value());
      if (p == 0) {
        EXPECT_EQ(geometry->minimumBytesPerRow, c.lumaRowBytes);
      }
      blocks.push_back(std::make_unique<std::uint8_t[]>(geometry->minimumBytesPerRow * geometry->height));
      planes.push_back({blocks.back().get(), geometry->minimumBytesPerRow});
    }
    auto wrapped = PixelBuffer::wrap(c.code, c.width, height, planes, [] {});
    ASSERT_TRUE(wrapped.has_value());
    paintLuma(**wrapped, info.bitDepth);
    const auto sampler = ScopeLumaSampler::make(**wrapped);
    ASSERT_TRUE(sampler.has_value());
    // Steps of 1 sample every pixel, including the last of each row, so the total must be 7 × 3 =
    // 21.
    const auto grid = ScopeLumaHistogram::counts(sampler->width(), sampler->height(), sampler->depth(), 1, 1, *sampler);
    std::uint64_t total = 0;
    for (const std::uint32_t count : grid) total += count;
    EXPECT_EQ(total, static_cast<std::uint64_t>(c.width) * height);
    // In '420v' this pixel is the very last byte of the luma block.
    EXPECT_EQ(sampler->code(c.width - 1, height - 1), pattern(c.width - 1, height - 1, info.bitDepth));
  }
}

TEST(ScopeLumaSampler, FeedsTheWaveformGrid) {
  auto created = PixelBuffer::create(fourCC("x420"), 512, 4);
  ASSERT_TRUE(created.has_value());
  PixelBuffer& buffer = **created;
  for (int y = 0; y < 4; ++y) {
    auto row = buffer.row(0, y);
    for (int x = 0; x < 512; ++x) platform::storeHigh10(&row[2 * static_cast<std::size_t>(x)], 940);
  }
  const auto sampler = ScopeLumaSampler::make(buffer);
  ASSERT_TRUE(sampler.has_value());
  // The sampler itself serves as the callback. With an x step of 2, the sample at x = 2c falls in
  // column 2c × 256 / 512 = c, so every column is filled.
  const auto grid = ScopeLumaHistogram::counts(512, 4, sampler->depth(), 2, 1, *sampler);
  for (int c = 0; c < ScopeLumaHistogram::columns; ++c) {
    EXPECT_EQ(grid[static_cast<std::size_t>(c) * 1024 + 940], 4u) << c;  // one even x per column, four rows
  }
}

}  // namespace
}  // namespace qel::color
