/*
 * Checks how PixelBufferPool lends out, takes back and frees buffers, using GoogleTest. A buffer
 * is held through a shared_ptr; when the last reference goes, it returns to the pool as idle, or
 * is freed if the pool is already gone. Requests take an idle buffer or make a new one until the
 * configured bound is reached, then fail with poolExhausted. The tests follow that cycle through
 * the in-use and idle counts, the bytes and attachments that survive reuse, the padding
 * guarantees, rejected configurations and concurrent use.
 */
#include "platform/media/pixel_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform {
namespace {

// Builds a small pool with no minimum count given, leaving the bound as the one thing that varies.
// It uses EXPECT_TRUE because the fatal ASSERT macros work only in functions that return void.
std::shared_ptr<PixelBufferPool> makePool(std::size_t bound) {
  auto pool =
      PixelBufferPool::create({.pixelFormat = fourCC("x420"), .width = 64, .height = 36, .maximumBufferCount = bound});
  EXPECT_TRUE(pool);
  return pool ? *pool : nullptr;
}

TEST(PixelBufferPoolTest, BoundsTheBuffersInUse) {
  const auto pool = makePool(2);
  auto first = pool->createPixelBuffer();
  auto second = pool->createPixelBuffer();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ((*first)->pixelFormat(), fourCC("x420"));
  EXPECT_EQ((*first)->width(), 64);
  EXPECT_EQ(pool->buffersInUse(), 2u);

  // Reaching the bound is reported as an error value at once; the request does not wait for a
  // buffer to come back.
  const auto third = pool->createPixelBuffer();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), PixelBufferError::poolExhausted);

  // This resets the shared_ptr inside the result, not the result itself. It was the last
  // reference, so the buffer moves from in use to idle and the counts go from 2 and 0 to 1 and 1.
  first->reset();
  EXPECT_EQ(pool->buffersInUse(), 1u);
  EXPECT_EQ(pool->idleBufferCount(), 1u);
  EXPECT_TRUE(pool->createPixelBuffer());
}

TEST(PixelBufferPoolTest, ReusedBuffersKeepPixelsButLoseAttachments) {
  // A bound of 1 forces the second request to reuse the first buffer, which makes the address
  // comparison below meaningful.
  const auto pool = makePool(1);
  const PixelBuffer* address = nullptr;
  {
    auto buffer = pool->createPixelBuffer();
    ASSERT_TRUE(buffer);
    address = buffer->get();
    (*buffer)->row(0, 0)[0] = 0xAB;
    (*buffer)->attachments().set(kCVImageBufferTransferFunctionKey,
                                 std::string(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
    (*buffer)->attachments().set("com.qel.review.reference", AttachmentBytes{1}, AttachmentMode::shouldNotPropagate);
  }
  // The inner scope has ended by now, returning the buffer. Were it still held, this request would
  // fail with poolExhausted.
  const auto again = pool->createPixelBuffer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), address);
  // Attachments go whatever their mode, since they describe the earlier picture. The pixel byte
  // below stays, so a producer cannot count on a cleared picture from a reused buffer.
  EXPECT_EQ((*again)->attachments().size(), 0u);
  EXPECT_EQ((*again)->row(0, 0)[0], 0xAB);
}

// A pool for producers that write every sample hands out buffers whose
// padding is zero from the start, new ones and reused ones alike, and never
// zeroes the samples (the producer's first write is the only one).
TEST(PixelBufferPoolTest, RowPaddingOnlyPoolsHandOutZeroPadding) {
  // Odd dimensions leave padding in both planes: a luma row has 33 sample bytes and a chroma row
  // has 17 CbCr pairs, 34 bytes.
  auto made = PixelBufferPool::create({.pixelFormat = fourCC("420v"),
                                       .width = 33,
                                       .height = 17,
                                       .maximumBufferCount = 3,
                                       .minimumBufferCount = 2,
                                       .fill = PixelBufferFill::rowPaddingOnly});
  ASSERT_TRUE(made);
  auto& pool = **made;
  EXPECT_EQ(pool.configuration().fill, PixelBufferFill::rowPaddingOnly);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  // Round 0 sees new buffers; round 1 sees the same three after their samples were overwritten.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {  // two made up front, one on demand
      auto buffer = pool.createPixelBuffer();
      ASSERT_TRUE(buffer);
      const PixelBuffer& b = **buffer;
      for (std::size_t plane = 0; plane < b.planeCount(); ++plane) {
        // row() covers just the samples, while bytesPerRow() is the full stride, so the difference
        // between them is the padding at the end of a row.
        const std::size_t samples = b.row(plane, 0).size();
        for (int y = 0; y < b.planeHeight(plane); ++y) {
          // Padding of row y starts at stride * y + samples and runs to the end of the stride.
          const auto padding = b.planeBytes(plane).subspan(b.bytesPerRow(plane) * std::size_t(y) + samples,
                                                           b.bytesPerRow(plane) - samples);
          ASSERT_TRUE(std::ranges::all_of(padding, [](std::uint8_t v) { return v == 0; }))
              << "round " << round << " plane " << plane << " row " << y;
        }
      }
      // The producer writes every sample, as the decoders' copy does.
      for (std::size_t plane = 0; plane < b.planeCount(); ++plane) {
        // Writing through row() leaves the padding alone, so the zeros checked in round 1 are
        // those the pool set up.
        for (int y = 0; y < b.planeHeight(plane); ++y) std::ranges::fill((*buffer)->row(plane, y), 0x5A);
      }
      // Keeping the buffers alive makes the next request yield a different one. Without this, a
      // single buffer could serve the whole round.
      held.push_back(std::move(*buffer));
    }
    // Returns the three buffers as idle, ready for reuse in the second round.
    held.clear();
  }
}

// Padding rows lie between the planes, zeroed, and outside every measure a
// consumer reads: a decoder may write them, nobody else sees them.
TEST(PixelBufferPoolTest, PaddingRowsFollowEachPlaneOutsideThePicture) {
  for (const auto fill : {PixelBufferFill::zeroed, PixelBufferFill::rowPaddingOnly}) {
    auto made = PixelBufferPool::create(
        {.pixelFormat = fourCC("420v"), .width = 33, .height = 17, .maximumBufferCount = 1, .fill = fill,
         .paddingRows = 7});
    ASSERT_TRUE(made);
    auto buffer = (*made)->createPixelBuffer();
    ASSERT_TRUE(buffer);
    PixelBuffer& b = **buffer;
    EXPECT_EQ(b.height(), 17);
    EXPECT_EQ(b.planeHeight(0), 17);
    // Chroma has half the rows, rounded up: 17 gives 9.
    EXPECT_EQ(b.planeHeight(1), 9);
    EXPECT_EQ(b.planeBytes(0).size(), b.bytesPerRow(0) * 17);
    EXPECT_EQ(b.row(0, 17).size(), 0u);
    // Plane 1 starts past plane 0's own rows and its padding rows.
    EXPECT_EQ(b.baseAddress(1), b.baseAddress(0) + b.bytesPerRow(0) * (17 + 7));
    // planeBytes() and row() leave the padding rows out, so the span has to be built from the raw
    // address: rows 17 to 23 of plane 0.
    const std::span<const std::uint8_t> padding(b.baseAddress(0) + b.bytesPerRow(0) * 17, b.bytesPerRow(0) * 7);
    EXPECT_TRUE(std::ranges::all_of(padding, [](std::uint8_t v) { return v == 0; }));
  }
  // The picture is tiny here, so the padding row limit alone causes the refusal.
  EXPECT_EQ(PixelBufferPool::create({.pixelFormat = fourCC("420v"),
                                     .width = 32,
                                     .height = 16,
                                     .maximumBufferCount = 1,
                                     .paddingRows = kMaximumPaddingRows + 1})
                .error(),
            PixelBufferError::sizeTooLarge);
}

TEST(PixelBufferPoolTest, RefusesBadConfigurations) {
  // With maximumBufferCount left out the request is refused, so a caller has to state a bound.
  EXPECT_EQ(PixelBufferPool::create({.pixelFormat = fourCC("BGRA"), .width = 8, .height = 8}).error(),
            PixelBufferError::invalidPoolSize);
  EXPECT_EQ(PixelBufferPool::create({.pixelFormat = fourCC("nope"), .width = 8, .height = 8, .maximumBufferCount = 2})
                .error(),
            PixelBufferError::unsupportedPixelFormat);
  EXPECT_EQ(PixelBufferPool::create({.pixelFormat = fourCC("BGRA"), .width = 0, .height = 8, .maximumBufferCount = 2})
                .error(),
            PixelBufferError::invalidDimensions);
  // At 8 bytes per pixel, 32768 x 32768 comes to 8 GiB. The side lengths pass; the total does not.
  EXPECT_EQ(
      PixelBufferPool::create({.pixelFormat = fourCC("RGhA"), .width = 32768, .height = 32768, .maximumBufferCount = 1})
          .error(),
      PixelBufferError::sizeTooLarge);
}

TEST(PixelBufferPoolTest, StartsWithItsMinimumAndGrowsToItsBound) {
  auto pool = PixelBufferPool::create(
      {.pixelFormat = fourCC("420v"), .width = 16, .height = 8, .maximumBufferCount = 5, .minimumBufferCount = 3});
  ASSERT_TRUE(pool);
  // The minimum is allocated by create() itself, before any request.
  EXPECT_EQ((*pool)->idleBufferCount(), 3u);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  // The first three requests can use the idle buffers; the last two make the pool grow to its
  // bound of 5.
  for (int i = 0; i < 5; ++i) {
    auto buffer = (*pool)->createPixelBuffer();
    ASSERT_TRUE(buffer) << i;
    held.push_back(*buffer);
  }
  EXPECT_EQ((*pool)->buffersInUse(), 5u);
  EXPECT_EQ((*pool)->createPixelBuffer().error(), PixelBufferError::poolExhausted);

  // A minimum of 3 above a maximum of 2 cannot be met, so the pool is refused.
  EXPECT_EQ(
      PixelBufferPool::create(
          {.pixelFormat = fourCC("420v"), .width = 16, .height = 8, .maximumBufferCount = 2, .minimumBufferCount = 3})
          .error(),
      PixelBufferError::invalidPoolSize);
}

TEST(PixelBufferPoolTest, BuffersOutlivingThePoolAreFreed) {
  auto pool = makePool(2);
  auto buffer = pool->createPixelBuffer();
  ASSERT_TRUE(buffer);
  // This drops the test's reference to the pool while a buffer is still out, so the buffer's
  // memory must not depend on the pool's lifetime.
  pool.reset();
  (*buffer)->row(0, 0)[0] = 1;  // still valid memory
  buffer->reset();              // freed, not returned: the leak checker would object otherwise
}

TEST(PixelBufferPoolTest, FlushFreesOnlyIdleBuffers) {
  const auto pool = makePool(3);
  // While this one is held, the request in the next block needs a second buffer, which becomes
  // idle when the block ends.
  auto held = pool->createPixelBuffer();
  { auto dropped = pool->createPixelBuffer(); }
  EXPECT_EQ(pool->idleBufferCount(), 1u);
  pool->flush();
  EXPECT_EQ(pool->idleBufferCount(), 0u);
  EXPECT_EQ(pool->buffersInUse(), 1u);
  // A flush does not cut off buffers in use: this one still returns to the pool afterwards.
  held->reset();
  EXPECT_EQ(pool->idleBufferCount(), 1u);
}

TEST(PixelBufferPoolTest, NeverExceedsTheBoundUnderConcurrentUse) {
  constexpr std::size_t bound = 3;
  const auto pool = makePool(bound);
  std::atomic<int> holding{0};
  std::atomic<int> mostHeld{0};
  std::atomic<int> exhausted{0};
  std::vector<std::thread> threads;
  // Six threads compete for three buffers, and a refused request is an expected outcome that moves
  // on to the next turn.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto buffer = pool->createPixelBuffer();
        if (!buffer) {
          EXPECT_EQ(buffer.error(), PixelBufferError::poolExhausted);
          ++exhausted;
          continue;
        }
        // Counted after the buffer is obtained and uncounted before it is released at the end of
        // the turn, so holding never exceeds the true number in use. In another order the test
        // could report a breach that did not happen.
        const int now = ++holding;
        int seen = mostHeld.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this thread's count is stored or a value at least as high is there.
        while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {}
        (*buffer)->attachments().set("owner", double(i));
        --holding;
      }
    });
  }
  // The threads capture locals by reference and must finish before those are read or destroyed.
  // After the joins no buffer is held, so the in-use count has to be zero.
  for (auto& thread : threads) thread.join();
  EXPECT_LE(mostHeld.load(), int(bound));
  EXPECT_EQ(pool->buffersInUse(), 0u);
  EXPECT_LE(pool->idleBufferCount(), bound);
}

}  // namespace
}  // namespace qel::platform
