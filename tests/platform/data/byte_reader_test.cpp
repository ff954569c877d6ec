#include "platform/data/byte_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/data/byte_writer.hpp"

namespace qel::platform {
namespace {

const std::vector<std::uint8_t> kSample = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xfe, 0xff};

TEST(ByteReader, ReadsBigEndianIntegersInOrder) {
  ByteReader reader(kSample);
  EXPECT_EQ(reader.readU8(), 0x01);
  EXPECT_EQ(reader.readU16(), 0x0203);
  EXPECT_EQ(reader.readU32(), 0x04050607u);
  EXPECT_EQ(reader.position(), 7u);
  EXPECT_EQ(reader.readU24(), 0x0809feu);
  EXPECT_EQ(reader.remaining(), 1u);
  EXPECT_EQ(reader.readI8(), -1);
  EXPECT_TRUE(reader.atEnd());

  ByteReader wide(kSample);
  EXPECT_EQ(wide.readU64(), 0x0102030405060708ull);
}

TEST(ByteReader, SignedReadsAreTwosComplement) {
  const std::vector<std::uint8_t> bytes = {0xff, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
  ByteReader reader(bytes);
  EXPECT_EQ(reader.readI16(), -2);
  EXPECT_EQ(reader.readI32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(reader.readI64(), std::numeric_limits<std::int64_t>::min());
}

// A truncated field yields nothing and leaves the position alone, for every
// width, so a caller can fall back to a shorter read.
TEST(ByteReader, ShortReadsFailWithoutMoving) {
  const std::vector<std::uint8_t> bytes = {0xaa, 0xbb, 0xcc};
  ByteReader reader(bytes);
  ASSERT_TRUE(reader.readU8());
  EXPECT_FALSE(reader.readU24());
  EXPECT_FALSE(reader.readU32());
  EXPECT_FALSE(reader.readI64());
  EXPECT_FALSE(reader.readBytes(3));
  EXPECT_FALSE(reader.skip(3));
  EXPECT_EQ(reader.position(), 1u);
  EXPECT_EQ(reader.readU16(), 0xbbcc);
  EXPECT_FALSE(reader.readU8());
  EXPECT_FALSE(reader.peekU8());
}

TEST(ByteReader, BytesAreBorrowedSpans) {
  ByteReader reader(kSample);
  ASSERT_TRUE(reader.skip(2));
  EXPECT_EQ(reader.peekU8(), 0x03);
  auto run = reader.readBytes(3);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->data(), kSample.data() + 2);
  EXPECT_EQ(run->size(), 3u);
  auto empty = reader.readBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto rest = reader.readRemaining();
  EXPECT_EQ(rest.size(), kSample.size() - 5);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(reader.readRemaining().empty());
}

TEST(ByteReader, HugeCountsAreRefusedNotWrapped) {
  ByteReader reader(kSample);
  ASSERT_TRUE(reader.skip(4));
  EXPECT_FALSE(reader.readBytes(SIZE_MAX));
  EXPECT_FALSE(reader.skip(SIZE_MAX - 2));
  EXPECT_EQ(reader.position(), 4u);
}

TEST(ByteReader, EmptyInput) {
  ByteReader reader(std::span<const std::uint8_t>{});
  EXPECT_TRUE(reader.atEnd());
  EXPECT_FALSE(reader.readU8());
  EXPECT_TRUE(reader.skip(0));
}

TEST(ByteWriter, WritesBigEndianAndRoundTrips) {
  ByteWriter writer;
  writer.writeU8(0x01);
  writer.writeU16(0x0203);
  writer.writeU24(0xff040506);  // only the low 24 bits
  writer.writeU32(0x0708090a);
  writer.writeU64(0x0b0c0d0e0f101112ull);
  writer.writeI16(-2);
  writer.writeI32(-1);
  writer.writeI64(std::numeric_limits<std::int64_t>::min());
  writer.writeI8(-128);
  writer.writeBytes(std::vector<std::uint8_t>{0xaa, 0xbb});
  writer.writeZeros(2);

  const std::vector<std::uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0xff,
      0xfe, 0xff, 0xff, 0xff, 0xff, 0x80, 0,    0,    0,    0,    0,    0,    0,    0x80, 0xaa, 0xbb, 0,    0};
  EXPECT_EQ(writer.bytes(), expected);

  ByteReader reader(writer.bytes());
  ASSERT_TRUE(reader.skip(18));
  EXPECT_EQ(reader.readI16(), -2);
  EXPECT_EQ(reader.readI32(), -1);
  EXPECT_EQ(reader.readI64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reader.readI8(), -128);
}

TEST(ByteWriter, BackPatchesLengthsInsideTheBuffer) {
  ByteWriter writer(std::vector<std::uint8_t>{0xee});
  const std::size_t lengthAt = writer.size();
  writer.writeU16(0);
  writer.writeBytes(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(writer.writeU16At(lengthAt, static_cast<std::uint16_t>(writer.size() - lengthAt - 2)));
  EXPECT_EQ(writer.bytes(), (std::vector<std::uint8_t>{0xee, 0x00, 0x03, 1, 2, 3}));

  ASSERT_TRUE(writer.writeU32At(2, 0xa1a2a3a4));
  EXPECT_EQ(writer.bytes(), (std::vector<std::uint8_t>{0xee, 0x00, 0xa1, 0xa2, 0xa3, 0xa4}));
}

TEST(ByteWriter, PatchPastTheEndIsRefusedAndChangesNothing) {
  ByteWriter writer;
  writer.writeU32(0x01020304);
  const auto before = writer.bytes();
  EXPECT_FALSE(writer.writeU16At(3, 0xffff));
  EXPECT_FALSE(writer.writeU8At(4, 0xff));
  EXPECT_FALSE(writer.writeU64At(0, 0));
  EXPECT_FALSE(writer.writeU32At(SIZE_MAX, 0));
  EXPECT_TRUE(writer.writeU24At(1, 0xabcdef));
  EXPECT_EQ(writer.bytes(), (std::vector<std::uint8_t>{0x01, 0xab, 0xcd, 0xef}));
  EXPECT_NE(writer.bytes(), before);

  auto taken = writer.take();
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(writer.size(), 0u);
}

}  // namespace
}  // namespace qel::platform
