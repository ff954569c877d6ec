/*
 * Checks the memory layout, bounds, refusals and ownership of PixelBuffer with GoogleTest. Buffers
 * come either from create(), which allocates zeroed planes with aligned rows, or from wrap(),
 * which adopts the caller's planes and runs a release callback when the last reference goes. Both
 * report failure as an error value. The tests compare row(), which covers the samples, with
 * planeBytes(), which covers whole strides, and finish with attachments passing from one buffer to
 * another.
 */
#include "platform/media/pixel_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform {
namespace {

// Tests the numeric address, since the remainder operator does not apply to pointers.
bool aligned(const std::uint8_t* address, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

TEST(PixelBufferTest, LaysOutAlignedNonOverlappingZeroedPlanes) {
  // Odd sizes exercise the rounding: chroma measures 961 x 541, half of 1921 x 1081 rounded up.
  const auto buffer = PixelBuffer::create(fourCC("420v"), 1921, 1081);
  ASSERT_TRUE(buffer);
  const PixelBuffer& b = **buffer;
  EXPECT_EQ(b.pixelFormat(), fourCC("420v"));
  EXPECT_EQ(b.width(), 1921);
  EXPECT_EQ(b.height(), 1081);
  ASSERT_EQ(b.planeCount(), 2u);
  EXPECT_EQ(b.planeWidth(0), 1921);
  EXPECT_EQ(b.planeHeight(0), 1081);
  // 1921 luma bytes need 31 blocks of 64, because 30 blocks hold 1920, one byte short; 31 * 64 =
  // 1984.
  EXPECT_EQ(b.bytesPerRow(0), 1984u);
  EXPECT_EQ(b.planeWidth(1), 961);
  EXPECT_EQ(b.planeHeight(1), 541);
  EXPECT_EQ(b.bytesPerRow(1), 1984u);  // 961 CbCr pairs = 1922 bytes, padded
  EXPECT_TRUE(aligned(b.baseAddress(0), 64));
  EXPECT_TRUE(aligned(b.baseAddress(1), 64));
  // Compares with the end of plane 0 including its row padding, so the planes cannot overlap.
  EXPECT_GE(b.baseAddress(1), b.baseAddress(0) + b.planeBytes(0).size());
  EXPECT_FALSE(b.wrapsForeignMemory());
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const auto bytes = b.planeBytes(plane);
    EXPECT_EQ(bytes.size(), b.bytesPerRow(plane) * std::size_t(b.planeHeight(plane)));
    EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t v) { return v == 0; }));
  }
}

// Buffers whose producer writes every sample leave the samples unset and
// clear only the padding: with every byte set to a marker first, clearing
// the padding must zero exactly the bytes past each row's samples, and the
// planes must follow one another without gaps (no byte outside a plane's
// rows exists to stay unset).
TEST(PixelBufferTest, RowPaddingClearingZeroesExactlyTheBytesPastEachRowsSamples) {
  struct Case {
    FourCharCode format;
    std::int64_t width, height;
    std::size_t rowAlignment;
  };
  // Strides are rounded up to the row alignment. For 420v at width 33, 33 luma bytes in a 64-byte
  // stride leave 31 of padding; 16 BGRA pixels fill 64 bytes exactly; the 1 x 1 picture at
  // alignment 4096 has one luma byte and 4095 of padding.
  const std::array cases{
      Case{fourCC("420v"), 33, 17, 64}, Case{fourCC("x420"), 1921, 9, 64}, Case{fourCC("xf44"), 7, 3, 256},
      Case{fourCC("v210"), 49, 2, 64},  Case{fourCC("BGRA"), 16, 4, 64},  // no padding at all
      Case{fourCC("420f"), 1, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fourCCText(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    auto made = PixelBuffer::create(c.format, c.width, c.height, c.rowAlignment);
    ASSERT_TRUE(made);
    PixelBuffer& buffer = **made;
    // create() already zeroes the memory, so without a non-zero marker the padding check would
    // pass even if zeroRowPadding() did nothing.
    for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) std::ranges::fill(buffer.planeBytes(plane), 0xAB);
    buffer.zeroRowPadding();
    for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) {
      if (plane > 0) {
        EXPECT_EQ(buffer.baseAddress(plane), buffer.baseAddress(plane - 1) + buffer.planeBytes(plane - 1).size());
      }
      // The sample length is the same for each row of a plane, so row 0 stands for them all.
      const std::size_t samples = buffer.row(plane, 0).size();
      for (int y = 0; y < buffer.planeHeight(plane); ++y) {
        // Takes the full stride of row y, which is then split at the sample length: the marker
        // must survive before that point and be gone after it.
        const auto whole =
            buffer.planeBytes(plane).subspan(buffer.bytesPerRow(plane) * std::size_t(y), buffer.bytesPerRow(plane));
        ASSERT_TRUE(std::ranges::all_of(whole.first(samples), [](std::uint8_t v) { return v == 0xAB; }))
            << "plane " << plane << " row " << y;
        ASSERT_TRUE(std::ranges::all_of(whole.subspan(samples), [](std::uint8_t v) { return v == 0; }))
            << "plane " << plane << " row " << y;
      }
    }
  }
}

TEST(PixelBufferTest, RowsAndPlanesOutsideTheBufferAreEmpty) {
  // In 4:2:2 the chroma is halved across but not down, so plane 1 also has three rows. Samples
  // take two bytes: 5 luma samples make 10 bytes and 3 CbCr pairs make 12.
  auto buffer = PixelBuffer::create(fourCC("x422"), 5, 3);
  ASSERT_TRUE(buffer);
  PixelBuffer& b = **buffer;
  EXPECT_EQ(b.row(0, 2).size(), 10u);
  EXPECT_EQ(b.row(1, 2).size(), 12u);
  EXPECT_EQ(b.row(1, 2).data(), b.baseAddress(1) + 2 * b.bytesPerRow(1));
  // Row 3 is one past the end, and a negative row is out of range too. Both give an empty span, as
  // does a plane that does not exist, so a caller can test for emptiness.
  EXPECT_TRUE(b.row(0, 3).empty());
  EXPECT_TRUE(b.row(0, -1).empty());
  EXPECT_TRUE(b.row(2, 0).empty());
  EXPECT_TRUE(b.planeBytes(2).empty());
  // For a missing plane the address is null and the measures are zero.
  EXPECT_EQ(b.baseAddress(2), nullptr);
  EXPECT_EQ(b.bytesPerRow(7), 0u);
  EXPECT_EQ(b.planeWidth(7), 0);
}

TEST(PixelBufferTest, V210RowsAreWhole128ByteBlocks) {
  for (const int width : {1, 6, 47, 48, 49, 720, 1280, 1920, 3840}) {
    SCOPED_TRACE(width);
    const auto buffer = PixelBuffer::create(fourCC("v210"), width, 2);
    ASSERT_TRUE(buffer);
    // Adding 47 before dividing rounds up to whole groups of 48 pixels. Width 48 gives one block
    // of 128 bytes, width 49 gives two (256), and 1920 gives 40 (5120).
    EXPECT_EQ((*buffer)->bytesPerRow(0), std::size_t((width + 47) / 48) * 128);
  }
}

TEST(PixelBufferTest, HonoursTheRequestedRowAlignment) {
  // An alignment of 1 adds no padding: 5 pixels of 4 bytes stay at 20. At 256 the same row grows
  // to 256 bytes, and the base address is aligned as well.
  const auto tight = PixelBuffer::create(fourCC("BGRA"), 5, 2, 1);
  ASSERT_TRUE(tight);
  EXPECT_EQ((*tight)->bytesPerRow(0), 20u);
  const auto wide = PixelBuffer::create(fourCC("BGRA"), 5, 2, 256);
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)->bytesPerRow(0), 256u);
  EXPECT_TRUE(aligned((*wide)->baseAddress(0), 256));
  // 0, 3 and 96 are not powers of two. 8192 is one but lies over the upper limit, whereas 4096 is
  // accepted in the padding test above.
  for (const std::size_t alignment : {std::size_t{0}, std::size_t{3}, std::size_t{96}, std::size_t{8192}}) {
    SCOPED_TRACE(alignment);
    const auto refused = PixelBuffer::create(fourCC("BGRA"), 5, 2, alignment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PixelBufferError::invalidRowAlignment);
  }
}

TEST(PixelBufferTest, RefusesAbsurdRequestsCleanly) {
  struct Case {
    FourCharCode format;
    std::int64_t width, height;
    PixelBufferError error;
  };
  // A side may be up to 32768, so 32769 is a dimension error while 32768 x 32768 passes that check
  // and fails on total size. The INT64_MAX product would overflow 64 bits, and the dimension error
  // is expected for it. 20000 x 20000 BGRA has ordinary sides but needs 1.6 billion bytes.
  const std::array cases{
      Case{fourCC("zzzz"), 16, 16, PixelBufferError::unsupportedPixelFormat},
      Case{fourCC("BGRA"), 0, 16, PixelBufferError::invalidDimensions},
      Case{fourCC("BGRA"), 16, -4, PixelBufferError::invalidDimensions},
      Case{fourCC("BGRA"), 32769, 16, PixelBufferError::invalidDimensions},
      Case{fourCC("BGRA"), INT64_MAX, INT64_MAX, PixelBufferError::invalidDimensions},
      Case{fourCC("RGhA"), 32768, 32768, PixelBufferError::sizeTooLarge},
      Case{fourCC("BGRA"), 20000, 20000, PixelBufferError::sizeTooLarge},
      Case{fourCC("x444"), 32768, 16385, PixelBufferError::sizeTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fourCCText(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto refused = PixelBuffer::create(c.format, c.width, c.height);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // Each error met here must also have readable text.
    EXPECT_FALSE(description(refused.error()).empty());
  }
}

TEST(PixelBufferTest, WrapsForeignMemoryAndReleasesItExactlyOnce) {
  std::vector<std::uint8_t> luma(64 * 4, 7);
  std::vector<std::uint8_t> chroma(64 * 2, 9);
  int releases = 0;
  const std::array planes{ForeignPlane{luma.data(), 64}, ForeignPlane{chroma.data(), 64}};
  // The callback captures releases by reference, so the counter has to outlive the last reference
  // to the buffer.
  auto wrapped = PixelBuffer::wrap(fourCC("420f"), 6, 4, planes, [&releases] { ++releases; });
  ASSERT_TRUE(wrapped);
  std::shared_ptr<PixelBuffer> first = *wrapped;
  std::shared_ptr<PixelBuffer> second = first;
  // Overwriting the result with an error drops the shared_ptr inside it. That leaves first and
  // second as the sole owners; otherwise the release count below would stay at 0.
  wrapped = std::unexpected(PixelBufferError::invalidPlaneLayout);

  EXPECT_TRUE(first->wrapsForeignMemory());
  EXPECT_EQ(first->baseAddress(0), luma.data());
  EXPECT_EQ(first->baseAddress(1), chroma.data());
  EXPECT_EQ(first->planeHeight(1), 2);
  // Row 1 of the chroma plane is read with the caller's stride of 64.
  EXPECT_EQ(first->row(1, 1)[0], 9);
  first->row(0, 3)[5] = 42;  // no copy: writes land in the owner's memory
  EXPECT_EQ(luma[3 * 64 + 5], 42);

  // One owner remains, so the memory must not be released yet; the callback belongs to the last
  // reference, not to each one.
  first.reset();
  EXPECT_EQ(releases, 0);
  second.reset();
  EXPECT_EQ(releases, 1);
}

TEST(PixelBufferTest, FailedWrapLeavesTheMemoryWithTheCaller) {
  std::vector<std::uint8_t> memory(4096);
  struct Case {
    const char* name;
    std::vector<ForeignPlane> planes;
  };
  // At width 16 both planes need 16 bytes per row: 16 luma samples, or 8 CbCr pairs of two bytes.
  // A stride of 15 is one byte short, and the two last cases break one plane at a time.
  const std::vector<Case> cases{
      {"one plane for a bi-planar format", {{memory.data(), 64}}},
      {"three planes", {{memory.data(), 64}, {memory.data(), 64}, {memory.data(), 64}}},
      {"null chroma", {{memory.data(), 64}, {nullptr, 64}}},
      {"luma rows too short", {{memory.data(), 15}, {memory.data(), 64}}},
      {"chroma rows too short", {{memory.data(), 16}, {memory.data(), 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    const auto refused = PixelBuffer::wrap(fourCC("420v"), 16, 16, c.planes, [&releases] { ++releases; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PixelBufferError::invalidPlaneLayout);
    // The callback must not run on refusal: the caller still owns the memory and would otherwise
    // see it released twice.
    EXPECT_EQ(releases, 0);
  }
  // A stride equal to the sample length is enough, so wrapped rows need no 64-byte alignment. Luma
  // takes 16 * 16 = 256 bytes, which is where chroma starts.
  const std::array exact{ForeignPlane{memory.data(), 16}, ForeignPlane{memory.data() + 256, 16}};
  // An empty callback is accepted, for memory whose lifetime the caller manages.
  EXPECT_TRUE(PixelBuffer::wrap(fourCC("420v"), 16, 16, exact, {}));
  // The planes are good here, so the format and then the dimensions are the sole cause of each
  // error.
  EXPECT_EQ(PixelBuffer::wrap(fourCC("abcd"), 16, 16, exact, {}).error(), PixelBufferError::unsupportedPixelFormat);
  EXPECT_EQ(PixelBuffer::wrap(fourCC("420v"), 0, 16, exact, {}).error(), PixelBufferError::invalidDimensions);
}

TEST(PixelBufferTest, CarriesItsOwnAttachments) {
  // The formats differ on purpose: attachments pass between buffers whatever their pixel layout.
  auto source = PixelBuffer::create(fourCC("BGRA"), 4, 4);
  auto derived = PixelBuffer::create(fourCC("420v"), 4, 4);
  ASSERT_TRUE(source && derived);
  (*source)->attachments().set(kCVImageBufferTransferFunctionKey,
                               std::string(kCVImageBufferTransferFunction_ITU_R_2100_HLG));
  (*source)->attachments().set("com.qel.review.reference", AttachmentBytes{1, 2}, AttachmentMode::shouldNotPropagate);
  (*source)->attachments().propagateTo((*derived)->attachments());
  // The transfer function was set without a mode and is propagated by default, while the entry
  // marked shouldNotPropagate stays with its source.
  EXPECT_TRUE((*derived)->attachments().textEquals(kCVImageBufferTransferFunctionKey,
                                                   kCVImageBufferTransferFunction_ITU_R_2100_HLG));
  EXPECT_FALSE((*derived)->attachments().contains("com.qel.review.reference"));
}

}  // namespace
}  // namespace qel::platform
