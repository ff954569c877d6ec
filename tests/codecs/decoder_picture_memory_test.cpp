// The picture memory a playback session shares between its decoders: one
// pool for the newest format, replaced when the format changes, and
// nothing kept once released; and real decoders of one session drawing
// their pictures from it.
#include "codecs/decoder_picture_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "child_process.hpp"
#include "codecs/video_decoder.hpp"
#include "decoder_test_support.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"

namespace qel::codecs {
namespace {

using namespace qel::test_support;
using PictureMemoryFormat = DecoderPictureMemory::Format;
using platform::fourCC;

TEST(DecoderPictureMemoryTest, KeepsThePoolWhileTheFormatHoldsAndReplacesItOnAnyChange) {
  const PictureMemoryFormat start{fourCC("420v"), 64, 36};
  // Each change of one part of the format: size, bit depth, range.
  const PictureMemoryFormat changes[] = {
      {fourCC("420v"), 64, 38}, {fourCC("420v"), 66, 36}, {fourCC("x420"), 64, 36}, {fourCC("420f"), 64, 36}};
  for (const PictureMemoryFormat& next : changes) {
    SCOPED_TRACE(platform::fourCCText(next.pixelFormat) + " " + std::to_string(next.width) + "x" +
                 std::to_string(next.height));
    const auto memory = DecoderPictureMemory::create(4);
    EXPECT_EQ(memory->currentFormat(), std::nullopt);
    const auto first = memory->pool(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(memory->pool(start), first);
    EXPECT_EQ(first->configuration().maximumBufferCount, 4U);
    EXPECT_EQ(first->configuration().fill, platform::PixelBufferFill::rowPaddingOnly);
    auto held = first->createPixelBuffer();
    ASSERT_TRUE(held);

    const std::weak_ptr<platform::PixelBufferPool> old = first;
    const auto replaced = memory->pool(next);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced.get(), old.lock().get());
    EXPECT_EQ(memory->currentFormat(), next);
    EXPECT_EQ(replaced->configuration().pixelFormat, next.pixelFormat);
    EXPECT_EQ(replaced->configuration().width, next.width);
    EXPECT_EQ(replaced->configuration().height, next.height);
  }
}

TEST(DecoderPictureMemoryTest, OldFormatsPoolIsFreedOnceItsLastHolderLetsGo) {
  const auto memory = DecoderPictureMemory::create();
  std::weak_ptr<platform::PixelBufferPool> old;
  std::shared_ptr<platform::PixelBuffer> held;
  {
    const auto pool = memory->pool({fourCC("420v"), 32, 32});
    old = pool;
    held = *pool->createPixelBuffer();
  }
  ASSERT_TRUE(memory->pool({fourCC("420v"), 48, 32}));
  EXPECT_TRUE(old.expired());
  // A picture of the old format still held stays whole and is freed when
  // dropped.
  EXPECT_EQ(held->width(), 32);
  std::ranges::fill(held->planeBytes(0), 1);
  held.reset();
}

TEST(DecoderPictureMemoryTest, ReleaseFreesTheIdlePicturesAndKeepsNothingAfter) {
  const auto memory = DecoderPictureMemory::create();
  const PictureMemoryFormat format{fourCC("x420"), 32, 16};
  std::weak_ptr<platform::PixelBufferPool> kept = memory->pool(format);
  auto held = *kept.lock()->createPixelBuffer();
  memory->release();
  EXPECT_TRUE(kept.expired());
  EXPECT_TRUE(memory->isReleased());
  EXPECT_EQ(memory->currentFormat(), std::nullopt);
  // No pool for any format from now on: a late decoder pools on its own.
  EXPECT_EQ(memory->pool(format), nullptr);
  EXPECT_EQ(memory->pool({fourCC("420v"), 32, 16}), nullptr);
  EXPECT_EQ(memory->currentFormat(), std::nullopt);
  EXPECT_EQ(held->height(), 16);
  memory->release();  // twice is harmless
}

TEST(DecoderPictureMemoryTest, RefusesFormatsNoPoolCanHold) {
  const auto memory = DecoderPictureMemory::create();
  EXPECT_EQ(memory->pool({fourCC("zzzz"), 32, 16}), nullptr);
  EXPECT_EQ(memory->pool({fourCC("420v"), 0, 16}), nullptr);
  EXPECT_EQ(memory->currentFormat(), std::nullopt);
  EXPECT_EQ(DecoderPictureMemory::create(0)->maximumPictures(), 1U);
}

std::vector<std::vector<std::uint8_t>> pictureMemoryRows(const platform::PixelBuffer& picture) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (std::size_t plane = 0; plane < picture.planeCount(); ++plane) {
    for (int y = 0; y < picture.planeHeight(plane); ++y) {
      const auto row = picture.row(plane, y);
      rows.emplace_back(row.begin(), row.end());
    }
  }
  return rows;
}

// A new decoder of the same session and format takes the picture memory the
// one before it let go of, and its pictures are the stream's own.
TEST(DecoderPictureMemoryTest, ANewDecoderOfTheSessionReusesThePicturesOfTheOneBefore) {
  const auto& material = videoMaterial(materials::hevc(MaterialChroma::yuv420, 10));
  ASSERT_TRUE(material.error.empty()) << material.error;
  const auto& unit = material.units[0];
  ASSERT_TRUE(unit.isKeyframe);
  const auto decodeWith = [&](const std::shared_ptr<DecoderPictureMemory>& memory) {
    auto decoder = VideoDecoder::create(DecoderConfig{.pictureMemory = memory});
    auto result = testing::decodeNow(*decoder, testing::inputFrame(unit, DecoderCodec::hevc, 0, unit.data));
    EXPECT_TRUE(result.has_value() && *result);
    return result && *result ? *result : nullptr;
  };
  const auto reference = decodeWith(nullptr);
  ASSERT_TRUE(reference);

  const auto memory = DecoderPictureMemory::create();
  const std::uint8_t* firstMemory = nullptr;
  {
    const auto picture = decodeWith(memory);
    ASSERT_TRUE(picture);
    firstMemory = picture->baseAddress(0);
    EXPECT_EQ(pictureMemoryRows(*picture), pictureMemoryRows(*reference));
  }
  const auto format = memory->currentFormat();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->pixelFormat, reference->pixelFormat());
  EXPECT_EQ(format->width, material.spec.width);
  // The first decoder lets its last picture go on its own queue.
  ASSERT_TRUE(qel::test::eventually([&] { return memory->pool(*format)->buffersInUse() == 0; }));
  // The second decoder draws the memory the first one touched.
  const auto again = decodeWith(memory);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->baseAddress(0), firstMemory);
  EXPECT_EQ(pictureMemoryRows(*again), pictureMemoryRows(*reference));

  memory->release();
  const auto late = decodeWith(memory);
  ASSERT_TRUE(late);
  EXPECT_EQ(pictureMemoryRows(*late), pictureMemoryRows(*reference));
  EXPECT_EQ(memory->currentFormat(), std::nullopt);
}

}  // namespace
}  // namespace qel::codecs
