// The audio parity record: its layout, the groups it refuses, what a reader
// refuses, and a missing frame rebuilt from the others.
#include <gtest/gtest.h>

#include "transport/wire/audio_parity_record.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Payloads = std::vector<std::span<const std::uint8_t>>;

TEST(AudioParityRecordTest, TheRecordXorsThePaddedPayloadsBehindTheirLengths) {
  const Bytes a{0x01, 0x02, 0x03};
  const Bytes b{0x10, 0x20, 0x30, 0x40, 0x50};
  // The encoded bytes are type 0x03, the first sequence number with its high byte first, the frame
  // count, a two-byte length per frame, then the parity. Byte 0 of the parity is 0x01 ^ 0x10 =
  // 0x11; from the fourth byte on, only b contributes, since a counts as zeros there.
  const auto record = AudioParityRecord::encode(0x01020304, Payloads{a, b});
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Bytes{0x03, 0x01, 0x02, 0x03, 0x04, 2, 0, 3, 0, 5, 0x11, 0x22, 0x33, 0x40, 0x50}));

  const auto read = AudioParityRecord::read(*record);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->firstSequence, 0x01020304u);
  EXPECT_EQ(read->lengths, (std::vector<std::uint16_t>{3, 5}));
  // The missing frame's own slot is left empty. XORing b back out of the parity gives 01 02 03 00
  // 00, and the stored length 3 cuts off the padding.
  EXPECT_EQ(read->rebuild(0, Payloads{{}, b}), a);
  EXPECT_EQ(read->rebuild(1, Payloads{a, {}}), b);
  EXPECT_FALSE(read->rebuild(2, Payloads{a, b}));
}

TEST(AudioParityRecordTest, GroupsWithoutAProtectableFrameAreRefused) {
  const Bytes one{1};
  // One byte more than a 16-bit length field can express.
  const Bytes tooLong(65'536, 1);
  const Bytes empty;
  EXPECT_FALSE(AudioParityRecord::encode(1, Payloads{}));
  EXPECT_FALSE(AudioParityRecord::encode(1, Payloads{empty, empty}));
  EXPECT_FALSE(AudioParityRecord::encode(1, Payloads{one, tooLong}));
  // The frame count is a single byte, so 255 frames is the limit.
  EXPECT_FALSE(AudioParityRecord::encode(1, Payloads(256, one)));
  EXPECT_TRUE(AudioParityRecord::encode(1, Payloads(255, one)));
  EXPECT_TRUE(AudioParityRecord::encode(1, Payloads{empty, one}));
}

TEST(AudioParityRecordTest, AReaderRefusesRecordsItCannotHoldToTheirLengths) {
  struct Case {
    const char* name;
    Bytes record;
  };
  const std::vector<Case> cases{
      {"short header", {0x03, 0, 0, 0, 1}},
      {"wrong type", {0x02, 0, 0, 0, 1, 1, 0, 1, 9}},
      {"no frames", {0x03, 0, 0, 0, 1, 0, 9}},
      {"lengths cut", {0x03, 0, 0, 0, 1, 2, 0, 1, 0}},
      {"no parity", {0x03, 0, 0, 0, 1, 1, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_FALSE(AudioParityRecord::read(c.record)) << c.name;

  // A length beyond the parity rebuilds nothing.
  const auto read = AudioParityRecord::read(Bytes{0x03, 0, 0, 0, 1, 1, 0, 4, 0xAA});
  // The reader accepts this record although it claims 4 bytes and carries one parity byte; the
  // refusal comes from rebuild.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->rebuild(0, Payloads{{}}));
}

}  // namespace
}  // namespace qel::transport
