/*
 * Checks the decoder for timed audio and video packets against bytes assembled by hand.
 * writeHeader lays down the 21 bytes shared by both kinds, and audioBytes and videoBytes append
 * the rest, so a packet struct can be written, decoded and compared with itself. The rejection
 * tests start from those valid bytes and use withField to overwrite one field by offset, value and
 * width, which ties their numeric offsets to the order of the writes. Further tests cut packets at
 * each length, try the largest payload and probe the bounds of the field readers.
 */
#include "transport/wire/timed_media_packet_codec.hpp"

#include <gtest/gtest.h>

#include "support/byte_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/byte_writer.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::withField;

Bytes mediaPattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // The step of 13 makes neighbouring bytes differ, so a payload read from a shifted offset does
  // not compare equal. Sums above 255 wrap in the cast.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// Test-only writers: the codec has none, and these spell the layout out
// field by field so the decoder is checked against an independent reading.
void writeHeader(platform::ByteWriter& writer, std::uint8_t type, std::uint8_t flags, std::uint8_t streamId,
                 const TimedMediaEpochs& epochs) {
  writer.writeU8(type);
  // Byte 1 is the version; the decoder is expected to refuse values other than this one, as the
  // tables try with 0 and 2.
  writer.writeU8(0x01);
  writer.writeU8(flags);
  writer.writeU8(streamId);
  // Reserved byte at offset 4, which must be zero on reading.
  writer.writeU8(0x00);
  // The four epochs start at offsets 5, 9, 13 and 17 and end the common header at byte 21.
  writer.writeU32(epochs.streamGeneration);
  writer.writeU32(epochs.mediaEpoch);
  writer.writeU32(epochs.clockEpoch);
  writer.writeU32(epochs.metadataEpoch);
}

Bytes audioBytes(const TimedAudioPacket& packet) {
  platform::ByteWriter writer;
  writeHeader(writer, 0x08, packet.previousPayload ? 1 : 0, packet.streamId, packet.epochs);
  // Audio fields follow at 21 (sequence), 25 (timestamp), 33 (duration) and 37 (payload length),
  // so a plain packet has 41 bytes before its payload.
  writer.writeU32(packet.sequenceNumber);
  writer.writeU64(packet.timestampUs);
  writer.writeU32(packet.durationUs);
  writer.writeU32(static_cast<std::uint32_t>(packet.payload.size()));
  // The previous frame's number and length sit at 41 and 45, ahead of both payloads, which moves
  // the current payload from 41 to 49.
  if (packet.previousPayload) {
    writer.writeU32(packet.previousSequenceNumber.value_or(0));
    writer.writeU32(static_cast<std::uint32_t>(packet.previousPayload->size()));
  }
  writer.writeBytes(packet.payload);
  if (packet.previousPayload) writer.writeBytes(*packet.previousPayload);
  return writer.take();
}

Bytes videoBytes(const TimedVideoPacket& packet) {
  platform::ByteWriter writer;
  writeHeader(writer, 0x09, packet.isKeyframe ? 1 : 0, packet.streamId, packet.epochs);
  writer.writeU32(packet.frameId);
  // This pair, 0 at offset 25 and 1 at offset 27, is fixed: the decoder refuses other values. The
  // timestamp then starts at 29, duration at 37, length at 41 and payload at 45.
  writer.writeU16(0);
  writer.writeU16(1);
  writer.writeU64(packet.timestampUs);
  writer.writeU32(packet.durationUs);
  writer.writeU32(static_cast<std::uint32_t>(packet.payload.size()));
  writer.writeBytes(packet.payload);
  return writer.take();
}

// The values are non-zero, as the decoder demands, and differ from one another so that swapped
// epochs would be noticed.
const TimedMediaEpochs epochs{0x01020304, 5, 0xFFFFFFFF, 7};

TimedAudioPacket plainAudio() {
  return {.streamId = 3,
          .epochs = epochs,
          .sequenceNumber = 0xFFFFFFFF,
          .timestampUs = 0x0102030405060708,
          .durationUs = 20'000,
          .payload = mediaPattern(10, 1),
          .previousSequenceNumber = std::nullopt,
          .previousPayload = std::nullopt};
}

TimedAudioPacket audioWithPrevious() {
  auto packet = plainAudio();
  packet.previousSequenceNumber = 0xFFFFFFFE;
  packet.previousPayload = mediaPattern(7, 2);
  return packet;
}

TimedVideoPacket keyframe() {
  return {.streamId = 0xFF,
          .epochs = epochs,
          .frameId = 42,
          .timestampUs = std::numeric_limits<std::uint64_t>::max(),
          .durationUs = 33'333,
          .isKeyframe = true,
          .payload = mediaPattern(25, 3)};
}

TEST(TimedMediaPacketCodecTest, DecodesEveryShape) {
  for (const auto& packet : {plainAudio(), audioWithPrevious()}) {
    EXPECT_EQ(TimedMediaPacketCodec::decodeAudio(audioBytes(packet)), packet);
    // Audio bytes must also be refused by the video decoder, and the reverse below, so a caller
    // may tell the kinds apart by trying both.
    EXPECT_EQ(TimedMediaPacketCodec::decodeVideo(audioBytes(packet)), std::nullopt);
  }
  auto delta = keyframe();
  delta.isKeyframe = false;
  for (const auto& packet : {keyframe(), delta}) {
    EXPECT_EQ(TimedMediaPacketCodec::decodeVideo(videoBytes(packet)), packet);
    EXPECT_EQ(TimedMediaPacketCodec::decodeAudio(videoBytes(packet)), std::nullopt);
  }
}

TEST(TimedMediaPacketCodecTest, AudioRejections) {
  const Bytes plain = audioBytes(plainAudio());
  const Bytes previous = audioBytes(audioWithPrevious());
  Bytes trailing = plain;
  trailing.push_back(0);
  Bytes previousTrailing = previous;
  previousTrailing.push_back(0);
  // Flags 1 on a packet too short to hold the previous frame's fields.
  Bytes shortPrevious = withField(withField(plain, 2, 1, 1), 37, 1, 4);
  // 48 bytes is one less than the 49 needed before the payloads when the flag is set. The plain
  // packet of 51 bytes is long enough to pass the 41-byte check, so the second size check is the
  // one exercised.
  shortPrevious.resize(48);

  struct Case {
    std::string name;
    Bytes bytes;
  };
  // The valid sizes are 41 + 10 = 51 bytes for plain and 49 + 10 + 7 = 66 for previous. Lengths
  // must match exactly: 9 leaves one byte over and 11 asks for one too many. The "41 bytes" row
  // declares length 0, which agrees with its size, so it fails solely because empty payloads are
  // refused. 67108865 is one more than 64 MiB.
  std::vector<Case> cases{
      {"40 bytes", Bytes(plain.begin(), plain.begin() + 40)},
      {"41 bytes", withField(Bytes(plain.begin(), plain.begin() + 41), 37, 0, 4)},
      {"video type", withField(plain, 0, 0x09, 1)},
      {"version 2", withField(plain, 1, 2, 1)},
      {"flags 2", withField(plain, 2, 2, 1)},
      {"reserved byte 1", withField(plain, 4, 1, 1)},
      {"duration 0", withField(plain, 33, 0, 4)},
      {"length 0", withField(plain, 37, 0, 4)},
      {"length one short", withField(plain, 37, 9, 4)},
      {"length one over", withField(plain, 37, 11, 4)},
      {"length 67108865", withField(plain, 37, 67'108'865, 4)},
      {"length 0xFFFFFFFF", withField(plain, 37, 0xFFFFFFFF, 4)},
      {"trailing byte", trailing},
      {"flags 1 without room for the previous frame", shortPrevious},
      {"flags 0 over a packet with a previous frame", withField(previous, 2, 0, 1)},
      {"flags 1 over a packet without one", withField(plain, 2, 1, 1)},
      {"previous length 0", withField(previous, 45, 0, 4)},
      {"previous length one over", withField(previous, 45, 8, 4)},
      {"previous length 67108865", withField(previous, 45, 67'108'865, 4)},
      {"previous trailing byte", previousTrailing},
  };
  for (std::size_t offset : {5, 9, 13, 17}) {
    cases.push_back({"epoch at " + std::to_string(offset) + " zero", withField(plain, offset, 0, 4)});
  }
  for (const auto& c : cases) EXPECT_EQ(TimedMediaPacketCodec::decodeAudio(c.bytes), std::nullopt) << c.name;
}

TEST(TimedMediaPacketCodecTest, VideoRejections) {
  const Bytes video = videoBytes(keyframe());
  Bytes trailing = video;
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // The valid packet is 45 + 25 = 70 bytes, so a length of 26 overruns by one and 44 bytes cannot
  // hold the fixed fields.
  std::vector<Case> cases{
      {"44 bytes", Bytes(video.begin(), video.begin() + 44)},
      {"audio type", withField(video, 0, 0x08, 1)},
      {"version 0", withField(video, 1, 0, 1)},
      {"flags 2", withField(video, 2, 2, 1)},
      {"reserved byte 1", withField(video, 4, 1, 1)},
      {"reserved pair 0/2", withField(video, 27, 2, 2)},
      {"reserved pair 1/1", withField(video, 25, 1, 2)},
      {"duration 0", withField(video, 37, 0, 4)},
      {"length 0", withField(video, 41, 0, 4)},
      {"length one over", withField(video, 41, 26, 4)},
      {"length 67108865", withField(video, 41, 67'108'865, 4)},
      {"trailing byte", trailing},
  };
  // The epochs share their offsets with audio because both kinds begin with the same header; zero
  // is invalid for each of the four.
  for (std::size_t offset : {5, 9, 13, 17}) {
    cases.push_back({"epoch at " + std::to_string(offset) + " zero", withField(video, offset, 0, 4)});
  }
  for (const auto& c : cases) EXPECT_EQ(TimedMediaPacketCodec::decodeVideo(c.bytes), std::nullopt) << c.name;
}

TEST(TimedMediaPacketCodecTest, EveryTruncationIsRejected) {
  for (const Bytes& bytes : {audioBytes(plainAudio()), audioBytes(audioWithPrevious())}) {
    // The loop stops before the full size, since the complete packet is valid.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_EQ(TimedMediaPacketCodec::decodeAudio(std::span(bytes).first(size)), std::nullopt) << size;
    }
  }
  const Bytes video = videoBytes(keyframe());
  for (std::size_t size = 0; size < video.size(); ++size) {
    EXPECT_EQ(TimedMediaPacketCodec::decodeVideo(std::span(video).first(size)), std::nullopt) << size;
  }
}

// One packet at the limit: every length field goes through the same check,
// and the rejection tables cover one byte beyond it for each.
TEST(TimedMediaPacketCodecTest, AcceptsAPayloadOfSixtyFourMebibytes) {
  auto audio = plainAudio();
  audio.payload = Bytes(TimedMediaPacketCodec::maximumPayloadLength, 0x11);
  const auto decoded = TimedMediaPacketCodec::decodeAudio(audioBytes(audio));
  // Must be fatal, because the next line dereferences the optional.
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == audio);
}

TEST(TimedMediaPacketCodecTest, EpochsAndFieldReads) {
  const Bytes plain = audioBytes(plainAudio());
  EXPECT_EQ(TimedMediaPacketCodec::decodeEpochs(plain), epochs);
  // 21 bytes, the common header alone, are enough to read the epochs; no payload or kind-specific
  // field is needed.
  EXPECT_EQ(TimedMediaPacketCodec::decodeEpochs(std::span(plain).first(21)), epochs);
  EXPECT_EQ(TimedMediaPacketCodec::decodeEpochs(std::span(plain).first(20)), std::nullopt);
  EXPECT_EQ(TimedMediaPacketCodec::decodeEpochs(withField(plain, 17, 0, 4)), std::nullopt);
  EXPECT_EQ(TimedMediaEpochs(1, 2, 3, 4),
            (TimedMediaEpochs{.streamGeneration = 1, .mediaEpoch = 2, .clockEpoch = 3, .metadataEpoch = 4}));

  const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A read is valid while offset plus width stays within the 9 bytes: 7 + 2 = 9 fits, 8 + 2 = 10
  // does not.
  EXPECT_EQ(TimedMediaPacketCodec::readU16(bytes, 7), 0x0809);
  EXPECT_EQ(TimedMediaPacketCodec::readU16(bytes, 8), std::nullopt);
  EXPECT_EQ(TimedMediaPacketCodec::readU32(bytes, 5), 0x06070809u);
  EXPECT_EQ(TimedMediaPacketCodec::readU32(bytes, 6), std::nullopt);
  EXPECT_EQ(TimedMediaPacketCodec::readU64(bytes, 1), 0x0203040506070809u);
  EXPECT_EQ(TimedMediaPacketCodec::readU64(bytes, 2), std::nullopt);
  // Adding 8 to the largest offset wraps to 7, which would look in range, so the bounds check must
  // not rely on that sum.
  EXPECT_EQ(TimedMediaPacketCodec::readU64(bytes, std::numeric_limits<std::size_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace qel::transport
