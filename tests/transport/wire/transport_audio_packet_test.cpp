/*
 * Tests the transport audio packet at two levels. TransportAudioPacket is the checked layer:
 * encode and decode accept payloads of 1 to 49999 bytes, and decode requires the lengths to
 * account for the whole packet. TransportAudioPacketView is the looser layer, which borrows its
 * payloads from the caller's bytes, allows empty ones and ignores trailing bytes. Its readBody
 * expects the packet without the type byte, whereas encoded and the checked layer include it.
 * Offsets in the malformed tables count from the type byte.
 */
#include "transport/wire/transport_audio_packet.hpp"

#include <gtest/gtest.h>

#include "support/byte_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::withField;

Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Stepping by 7 makes adjacent bytes differ, which exposes payloads taken from the wrong offset;
  // the cast wraps the value at 256.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(TransportAudioPacketTest, WritesTheLayoutWithoutRedundancy) {
  const auto bytes = TransportAudioPacket::encode(0x01020304, 0x1112131415161718, Bytes{0xAA, 0xBB});
  // Type at 0, sequence at 1, timestamp at 5, payload length at 13 and redundancy count at 17,
  // then the payload at 18. Numbers are big-endian.
  const Bytes expected{0x02, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x15,
                       0x16, 0x17, 0x18, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(bytes, expected);
}

TEST(TransportAudioPacketTest, WritesTheRedundantFrameAfterThePrimary) {
  const auto bytes = TransportAudioPacket::encode(7, 40'000, Bytes{0xAA, 0xBB},
                                                  TransportAudioPacketRedundancy{6, Bytes{0xCC, 0xDD, 0xEE}});
  // With a count of 1, the older frame's sequence and length are inserted at 18 and 22, so
  // payloads begin at 26. The timestamp 40000 appears as 0x9C40, and the older frame carries none
  // of its own.
  const Bytes expected{0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9C, 0x40, 0x00, 0x00, 0x00,
                       0x02, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  EXPECT_EQ(bytes, expected);
}

TEST(TransportAudioPacketTest, EncodeAcceptsOnlyPayloadsOfOneTo49999Bytes) {
  struct Case {
    std::size_t primary;
    std::optional<std::size_t> previous;
    std::optional<std::size_t> packetSize;  // nothing when the builder refuses
  };
  // Packet sizes are 18 bytes plus the payload, or 26 plus both payloads: Case{1, 1, 28} is 26 + 1
  // + 1. One invalid payload, primary or previous, makes the whole encode fail.
  for (const auto& c :
       {Case{1, std::nullopt, 19}, Case{49'999, std::nullopt, 18 + 49'999}, Case{50'000, std::nullopt, std::nullopt},
        Case{0, std::nullopt, std::nullopt}, Case{1, 1, 28}, Case{49'999, 49'999, 26 + 2 * 49'999},
        Case{10, 0, std::nullopt}, Case{10, 50'000, std::nullopt}, Case{0, 10, std::nullopt}}) {
    std::optional<TransportAudioPacketRedundancy> previous;
    // An absent size means no redundancy at all, while a size of 0 means a redundancy with an
    // empty payload, which must be refused.
    if (c.previous) previous = TransportAudioPacketRedundancy{1, filled(*c.previous, 3)};
    const auto bytes = TransportAudioPacket::encode(2, 0, filled(c.primary, 1), previous);
    EXPECT_EQ(bytes.has_value(), c.packetSize.has_value()) << c.primary;
    if (bytes && c.packetSize) {
      EXPECT_EQ(bytes->size(), *c.packetSize) << c.primary;
    }
  }
  EXPECT_TRUE(TransportAudioPacket::isValidPayload(filled(49'999, 0)));
  EXPECT_FALSE(TransportAudioPacket::isValidPayload(filled(50'000, 0)));
  EXPECT_FALSE(TransportAudioPacket::isValidPayload({}));
}

TEST(TransportAudioPacketTest, RoundTripsEveryShape) {
  constexpr auto maxSequence = std::numeric_limits<std::uint32_t>::max();
  // Sequence 0 paired with a redundant frame numbered 0xFFFFFFFF covers the wrap of the 32-bit
  // counter: the older number may be the larger one.
  const std::vector<TransportAudioPacket> packets{
      {{0, 0, Bytes{1}}, std::nullopt},
      {{maxSequence, std::numeric_limits<std::uint64_t>::max(), filled(960, 9)}, std::nullopt},
      {{0, 20'000, filled(300, 2)}, TransportAudioPacketRedundancy{maxSequence, filled(301, 4)}},
      // The builder does not insist that the redundancy is the frame before.
      {{100, 1, filled(49'999, 5)}, TransportAudioPacketRedundancy{7, filled(49'999, 6)}},
  };
  for (const auto& packet : packets) {
    const auto bytes = TransportAudioPacket::encode(packet.current.sequenceNumber, packet.current.timestamp,
                                                    packet.current.payload, packet.previous);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(TransportAudioPacket::decode(*bytes), packet) << packet.current.sequenceNumber;
  }
}

// Overwrites a big-endian field of a valid packet.
TEST(TransportAudioPacketTest, DecodeRejectsMalformedPackets) {
  // plain is 18 + 4 = 22 bytes and redundant is 26 + 4 + 3 = 33; the altered lengths below are
  // chosen around these sizes.
  const Bytes plain = *TransportAudioPacket::encode(5, 100, filled(4, 1));
  const Bytes redundant =
      *TransportAudioPacket::encode(5, 100, filled(4, 1), TransportAudioPacketRedundancy{4, filled(3, 2)});
  Bytes tooLong = plain;
  tooLong.push_back(0);
  Bytes redundantTooLong = redundant;
  redundantTooLong.push_back(0);
  // A redundancy-1 header claiming 1-byte payloads, cut below its 26 bytes.
  Bytes shortRedundant = withField(withField(plain, 17, 1, 1), 13, 1, 4);
  // This lengthens the 22-byte packet with zeros to 25, one byte short of the redundant header.
  shortRedundant.resize(25);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Lengths have to add up exactly: declaring 3 leaves a byte unread and 5 runs past the end.
  // Clearing the count on the redundant packet declares 18 + 4 = 22 bytes out of 33, so it is
  // refused rather than read as a plain packet with extra data.
  const std::vector<Case> cases{
      {"empty", {}},
      {"17 bytes", Bytes(plain.begin(), plain.begin() + 17)},
      {"wrong type", withField(plain, 0, 0x01, 1)},
      {"redundancy count 2", withField(plain, 17, 2, 1)},
      {"redundancy count 255", withField(plain, 17, 255, 1)},
      {"primary length 0", withField(plain, 13, 0, 4)},
      {"primary length 50000", withField(plain, 13, 50'000, 4)},
      {"primary length beyond the packet", withField(plain, 13, 5, 4)},
      {"primary length short of the packet", withField(plain, 13, 3, 4)},
      {"huge primary length", withField(plain, 13, 0xFFFFFFFF, 4)},
      {"one byte more", tooLong},
      {"one byte less", Bytes(plain.begin(), plain.end() - 1)},
      {"redundancy packet of 25 bytes", shortRedundant},
      {"redundant length 0", withField(redundant, 22, 0, 4)},
      {"redundant length 50000", withField(redundant, 22, 50'000, 4)},
      {"redundant length beyond the packet", withField(redundant, 22, 4, 4)},
      {"redundant one byte more", redundantTooLong},
      {"redundant one byte less", Bytes(redundant.begin(), redundant.end() - 1)},
      {"count 0 over a redundant packet", withField(redundant, 17, 0, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(TransportAudioPacket::decode(c.bytes), std::nullopt) << c.name;
}

TEST(TransportAudioPacketTest, EveryTruncationIsRejected) {
  for (const auto& packet :
       {*TransportAudioPacket::encode(1, 2, filled(40, 1)),
        *TransportAudioPacket::encode(1, 2, filled(40, 1), TransportAudioPacketRedundancy{0, filled(30, 2)})}) {
    // Stops one short of the full size, at which the packet is valid.
    for (std::size_t size = 0; size < packet.size(); ++size) {
      EXPECT_EQ(TransportAudioPacket::decode(std::span(packet).first(size)), std::nullopt) << size;
    }
  }
}

// The unchecked view under encode and decode: any length is read as
// declared and bytes after the payloads are left unread.
TEST(TransportAudioPacketViewTest, ReadsLengthsAsDeclaredAndLeavesTrailingBytes) {
  const Bytes primary = filled(3, 1);
  const Bytes older = filled(2, 9);
  Bytes packet = TransportAudioPacketView{7, 8, primary, TransportAudioPacketView::Redundancy{6, older}}.encoded();
  EXPECT_EQ(packet, *TransportAudioPacket::encode(7, 8, primary, TransportAudioPacketRedundancy{6, older}));
  // Appended before the view is made, because growing the vector may move its storage and leave a
  // view's payload spans dangling.
  packet.push_back(0xEE);

  // Skips the type byte, which readBody does not expect.
  const auto view = TransportAudioPacketView::readBody(std::span(packet).subspan(1));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->sequenceNumber, 7u);
  EXPECT_EQ(view->timestamp, 8u);
  // Comparing addresses shows the payload is a span into packet and not a copy, so the view must
  // not outlive those bytes.
  EXPECT_EQ(view->payload.data(), packet.data() + 26);
  EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), primary);
  ASSERT_TRUE(view->previous.has_value());
  EXPECT_EQ(view->previous->sequenceNumber, 6u);
  EXPECT_EQ(Bytes(view->previous->payload.begin(), view->previous->payload.end()), older);
  // encodedSize covers the declared content, 26 + 3 + 2 = 31 bytes, and not the extra byte.
  EXPECT_EQ(view->encodedSize(), packet.size() - 1);
  EXPECT_EQ(TransportAudioPacket::decode(packet), std::nullopt);  // the checked decoder refuses the extra byte

  // An empty payload, which TransportAudioPacket refuses, is written and read.
  const Bytes empty = TransportAudioPacketView{1, 2, {}, std::nullopt}.encoded();
  EXPECT_EQ(empty.size(), 18u);
  const auto emptyView = TransportAudioPacketView::readBody(std::span(empty).subspan(1));
  ASSERT_TRUE(emptyView.has_value());
  EXPECT_TRUE(emptyView->payload.empty());
  EXPECT_FALSE(emptyView->previous.has_value());
}

TEST(TransportAudioPacketViewTest, ReadErrorsSayWhatFailed) {
  using Kind = TransportAudioPacketView::ReadError::Kind;
  const Bytes plain = *TransportAudioPacket::encode(5, 100, filled(4, 1));
  const Bytes redundant =
      *TransportAudioPacket::encode(5, 100, filled(4, 1), TransportAudioPacketRedundancy{4, filled(3, 2)});
  struct Case {
    const char* name;
    Bytes bytes;  // with the type byte, which the reader is not given
    Kind kind;
    // declared and available are filled for payloadOverrun and count for unknownRedundancyCount;
    // the zero defaults check that the other fields stay unset.
    std::uint64_t declared = 0;
    std::size_t available = 0;
    std::uint8_t count = 0;
  };
  // For an overrun, available is what remains after the header: 22 - 18 = 4, or 33 - 26 = 7 with
  // redundancy. The two declared lengths are added in 64 bits, since 0xFFFFFFFF + 2 would wrap to
  // 1 in 32 bits and appear to fit in 7.
  const std::vector<Case> cases{
      {"header cut short", Bytes(plain.begin(), plain.begin() + 17), Kind::tooShort},
      {"redundant header cut short", Bytes(redundant.begin(), redundant.begin() + 25), Kind::tooShort},
      {"primary beyond the packet", withField(plain, 13, 5, 4), Kind::payloadOverrun, 5, 4},
      {"both lengths past 32 bits", withField(withField(redundant, 13, 0xFFFFFFFF, 4), 22, 2, 4), Kind::payloadOverrun,
       0xFFFFFFFFull + 2, 7},
      {"count 2", withField(plain, 17, 2, 1), Kind::unknownRedundancyCount, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = TransportAudioPacketView::readBody(std::span(c.bytes).subspan(1));
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind, c.kind);
    EXPECT_EQ(view.error().declared, c.declared);
    EXPECT_EQ(view.error().available, c.available);
    EXPECT_EQ(view.error().redundancyCount, c.count);
  }
}

}  // namespace
}  // namespace qel::transport
