/*
 * Checks how extension data travelling in its own packets is brought back together with the Opus
 * frame it belongs to. makePacket wraps the data as a timed audio packet on stream 255, ingest
 * filters arriving packets into the pending list, and extensionPayload takes the matching packet
 * out when a frame is delivered. Delivery also records the frame's sequence number, and later
 * ingest calls drop packets that are not newer than it. The order of ingest and extensionPayload
 * calls therefore decides what is kept.
 */
#include "transport/wire/opus_extension_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "transport/wire/timed_media_packet_codec.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kOpusFrameUs = 20'000;

// Each sequence number gets its own timestamp, one frame duration after the previous, so a packet
// can match a frame by number and still differ in time.
std::uint64_t opusTimestampOf(std::uint32_t sequence) { return 500'000 + std::uint64_t{sequence} * kOpusFrameUs; }
// The middle byte carries the low byte of the sequence number, so a result shows which packet it
// came from.
Bytes extensionOf(std::uint32_t sequence) { return {0xE0, static_cast<std::uint8_t>(sequence), 0x0E}; }

Bytes extensionPacket(std::uint32_t sequence) {
  // The dereference relies on makePacket succeeding, which holds for this three-byte payload.
  return *OpusExtensionBuffer::makePacket(extensionOf(sequence), sequence, opusTimestampOf(sequence));
}

RecoveredTransportAudioFrame frame(std::uint32_t sequence, bool wasRecovered = false) {
  return {sequence, opusTimestampOf(sequence), Bytes{0xA0, static_cast<std::uint8_t>(sequence)}, wasRecovered};
}

std::vector<std::uint32_t> pendingNumbers(const OpusExtensionBuffer& buffer) {
  std::vector<std::uint32_t> numbers;
  for (const auto& packet : buffer.pending) numbers.push_back(packet.sequenceNumber);
  return numbers;
}

TEST(OpusExtensionBufferTest, MakesATimedAudioPacketOnStream255) {
  const auto bytes = OpusExtensionBuffer::makePacket(Bytes{0xAB, 0xCD}, 0x01020304, 0x1112131415161718);
  // The fields before the payload take 5 + 16 + 4 + 8 + 4 + 4 = 41 bytes, multi-byte values with
  // the high byte first. The tests below patch single bytes by these offsets: stream at 3,
  // duration at 33 to 36, payload length at 37 to 40.
  const Bytes expected{0x08, 0x01, 0x00, 0xFF, 0x00,                                            // header
                       0,    0,    0,    1,    0,    0,    0,    1,    0, 0, 0, 1, 0, 0, 0, 1,  // epochs
                       0x01, 0x02, 0x03, 0x04,                                                  // sequence
                       0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,                          // timestamp
                       0x00, 0x00, 0x4E, 0x20,                                                  // 20,000 µs
                       0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
  EXPECT_EQ(bytes, expected);
  const auto decoded = TimedMediaPacketCodec::decodeAudio(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamId, 0xFF);
  EXPECT_EQ(decoded->payload, (Bytes{0xAB, 0xCD}));
}

TEST(OpusExtensionBufferTest, MakePacketTakesOneTo49999Bytes) {
  EXPECT_EQ(OpusExtensionBuffer::makePacket(Bytes{}, 1, 1), std::nullopt);
  EXPECT_EQ(OpusExtensionBuffer::makePacket(Bytes(50'000, 1), 1, 1), std::nullopt);
  const auto largest = OpusExtensionBuffer::makePacket(Bytes(49'999, 1), 1, 1);
  ASSERT_TRUE(largest);
  // The 41 bytes of header fields plus 49,999 bytes of payload.
  EXPECT_EQ(largest->size(), 50'040u);
}

TEST(OpusExtensionBufferTest, IngestKeepsOnlyUsableExtensionPackets) {
  auto retagged = [](std::size_t offset, std::uint8_t value) {
    Bytes bytes = extensionPacket(3);
    bytes[offset] = value;
    return bytes;
  };
  Bytes tenMs = extensionPacket(3);
  tenMs[35] = 0x27;  // 0x2710 = 10,000 µs
  tenMs[36] = 0x10;
  // A well-formed timed packet on stream 255 whose payload is too long to
  // be an audio payload.
  Bytes oversized = extensionPacket(3);
  // The length field has to agree with the new size: 0xC350 is 50,000, one more than makePacket
  // accepts.
  oversized.resize(41 + 50'000, 0x55);
  oversized[37] = 0x00;
  oversized[38] = 0x00;
  oversized[39] = 0xC3;
  oversized[40] = 0x50;
  // Shows that the codec itself takes this packet, so its absence below is due to the buffer's own
  // size limit and not to a decoding failure.
  ASSERT_TRUE(TimedMediaPacketCodec::decodeAudio(oversized));

  Bytes truncated = extensionPacket(3);
  // The length field still says 3 while only 2 payload bytes remain.
  truncated.pop_back();

  for (const Bytes& bytes :
       {retagged(3, 0x01), tenMs, oversized, Bytes{0x08, 0x01, 0x00}, Bytes{}, retagged(0, 0x09), truncated}) {
    OpusExtensionBuffer buffer;
    buffer.ingest(bytes);
    EXPECT_TRUE(buffer.pending.empty()) << bytes.size();
  }
}

TEST(OpusExtensionBufferTest, IngestIgnoresFramesAlreadyDelivered) {
  OpusExtensionBuffer buffer;
  // Before the first delivery there is no number to compare with, so old and new sequence numbers
  // are both kept, in order of arrival.
  for (std::uint32_t sequence : {20u, 5u, 0xFFFFFFFFu}) buffer.ingest(extensionPacket(sequence));
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{20, 5, 0xFFFFFFFF}));  // nothing delivered yet

  buffer = {};
  // Delivering a frame moves the last delivered number even when no packet is pending for it.
  buffer.extensionPayload(frame(10));
  for (std::uint32_t sequence : {10u, 9u, 11u}) buffer.ingest(extensionPacket(sequence));
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{11}));

  // Newer is judged modulo 2^32.
  buffer = {};
  buffer.extensionPayload(frame(0xFFFFFFFF));
  // Seen from 0xFFFFFFFF, 0 is one step ahead and 0x7FFFFFFE is 2^31 − 1 ahead, the farthest that
  // still counts as newer. 0x7FFFFFFF is exactly 2^31 ahead and is dropped, like 0xFFFFFFFE, which
  // is one behind.
  for (std::uint32_t sequence : {0xFFFFFFFEu, 0u, 0x7FFFFFFEu, 0x7FFFFFFFu}) buffer.ingest(extensionPacket(sequence));
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{0, 0x7FFFFFFE}));
}

TEST(OpusExtensionBufferTest, HoldsTheEightNewestPackets) {
  OpusExtensionBuffer buffer;
  // The ninth packet exceeds the limit of eight and pushes out packet 1.
  for (std::uint32_t sequence = 1; sequence <= 9; ++sequence) buffer.ingest(extensionPacket(sequence));
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));

  // Duplicates are not detected: each copy takes a slot.
  buffer.ingest(extensionPacket(9));
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 9}));
}

TEST(OpusExtensionBufferTest, PairsByNumberAndTimestamp) {
  struct Case {
    const char* name;
    std::uint64_t packetTimestamp;
    bool wasRecovered;
    bool paired;
  };
  // A recovered frame is paired by number alone; the timestamp must agree only for a frame that
  // was not recovered.
  for (const auto& c :
       {Case{"matching", opusTimestampOf(7), false, true}, Case{"timestamp differs", opusTimestampOf(7) + 1, false, false},
        Case{"recovered frame, timestamp differs", opusTimestampOf(7) + 1, true, true},
        Case{"recovered frame, matching", opusTimestampOf(7), true, true}}) {
    OpusExtensionBuffer buffer;
    buffer.ingest(*OpusExtensionBuffer::makePacket(extensionOf(7), 7, c.packetTimestamp));
    buffer.ingest(extensionPacket(8));
    const AudioFrame result = buffer.extensionPayload(frame(7, c.wasRecovered));
    const AudioFrame expected{frame(7).payload, opusTimestampOf(7),
                              c.paired ? std::optional<Bytes>(extensionOf(7)) : std::nullopt};
    EXPECT_EQ(result, expected) << c.name;
    // The packet is used up either way; the next frame's stays.
    EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{8})) << c.name;
    EXPECT_EQ(buffer.lastDeliveredSequence, 7u) << c.name;
  }
}

TEST(OpusExtensionBufferTest, AFrameWithoutItsPacketPlaysAloneAndOlderPacketsStay) {
  OpusExtensionBuffer buffer;
  buffer.ingest(extensionPacket(3));
  buffer.ingest(extensionPacket(6));
  EXPECT_EQ(buffer.extensionPayload(frame(5)), (AudioFrame{frame(5).payload, opusTimestampOf(5), std::nullopt}));
  EXPECT_EQ(buffer.lastDeliveredSequence, 5u);
  // Pairing does not purge packets behind the delivered number.
  EXPECT_EQ(pendingNumbers(buffer), (std::vector<std::uint32_t>{3, 6}));
  // Packet 3 still sits ahead of packet 6 in the list, so the lookup has to search past the front.
  EXPECT_EQ(buffer.extensionPayload(frame(6)).opusExtensionData, extensionOf(6));
}

}  // namespace
}  // namespace qel::transport
