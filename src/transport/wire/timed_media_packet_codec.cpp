/*
 * Turns received bytes into a timed audio or video packet, or into nothing when a check fails.
 * Both decoders take the same path: minimum size and common header, then the epochs at fixed
 * offsets, then the type's own fields read in sequence from offset 21, then the total size against
 * the declared lengths. Payloads are copied only after these checks, so a returned packet owns its
 * data and the input may be released.
 */
#include "transport/wire/timed_media_packet_codec.hpp"

#include "platform/data/byte_reader.hpp"

namespace qel::transport {

namespace {

constexpr std::size_t typeOffset = 0;
constexpr std::size_t versionOffset = 1;
constexpr std::size_t flagsOffset = 2;
constexpr std::size_t streamIdOffset = 3;
constexpr std::size_t reservedOffset = 4;

bool isValidPayloadLength(std::uint32_t length) {
  return length >= 1 && length <= TimedMediaPacketCodec::maximumPayloadLength;
}

// Type, version, the reserved byte and flags of a packet already known to be
// longer than the common header.
bool hasCommonHeader(std::span<const std::uint8_t> bytes, std::uint8_t type) {
  // Indexes up to byte 4 with no size check of its own, so callers must test the size first.
  // Refusing flags above 1 lets the decoders treat any non-zero flag as 1.
  return bytes[typeOffset] == type && bytes[versionOffset] == TimedMediaPacketCodec::version &&
         bytes[reservedOffset] == 0 && bytes[flagsOffset] <= 1;
}

std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::optional<TimedAudioPacket> TimedMediaPacketCodec::decodeAudio(std::span<const std::uint8_t> bytes) {
  // The size test must stay on the left: short-circuiting keeps the header check from indexing
  // past a short packet.
  if (bytes.size() < audioHeaderSize || !hasCommonHeader(bytes, audioPacketType)) return std::nullopt;
  const auto epochs = decodeEpochs(bytes);
  if (!epochs) return std::nullopt;

  // The four reads take 4 + 8 + 4 + 4 = 20 bytes, from 21 to 41, which is audioHeaderSize. The
  // size test above therefore covers every dereference; adding a field here means raising that
  // constant too.
  platform::ByteReader reader(bytes.subspan(epochsEnd));
  const std::uint32_t sequenceNumber = *reader.readU32();
  const std::uint64_t timestampUs = *reader.readU64();
  const std::uint32_t durationUs = *reader.readU32();
  const std::uint32_t length = *reader.readU32();
  if (durationUs == 0 || !isValidPayloadLength(length)) return std::nullopt;

  TimedAudioPacket packet{.streamId = bytes[streamIdOffset],
                          .epochs = *epochs,
                          .sequenceNumber = sequenceNumber,
                          .timestampUs = timestampUs,
                          .durationUs = durationUs};
  if (bytes[flagsOffset] == 0) {
    // No trailing bytes: the length accounts for the whole rest.
    if (bytes.size() != audioHeaderSize + length) return std::nullopt;
    packet.payload = copyOf(bytes.subspan(audioHeaderSize));
    return packet;
  }

  // The first size test covered only 41 bytes. The two further fields reach offset 49, so the size
  // is tested again before they are dereferenced.
  if (bytes.size() < audioWithPreviousHeaderSize) return std::nullopt;
  const std::uint32_t previousSequenceNumber = *reader.readU32();
  const std::uint32_t previousLength = *reader.readU32();
  if (!isValidPayloadLength(previousLength)) return std::nullopt;
  // Both lengths are at most 64 MiB, so the sum cannot overflow.
  if (bytes.size() != audioWithPreviousHeaderSize + std::size_t{length} + previousLength) return std::nullopt;
  // With lengths 100 and 80 the packet must be 49 + 180 = 229 bytes: the payload starts at 49 and
  // the previous payload at 149.
  packet.payload = copyOf(bytes.subspan(audioWithPreviousHeaderSize, length));
  packet.previousSequenceNumber = previousSequenceNumber;
  // No length is needed here, because the size test leaves exactly previousLength bytes after the
  // first payload.
  packet.previousPayload = copyOf(bytes.subspan(audioWithPreviousHeaderSize + length));
  return packet;
}

std::optional<TimedVideoPacket> TimedMediaPacketCodec::decodeVideo(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < videoHeaderSize || !hasCommonHeader(bytes, videoPacketType)) return std::nullopt;
  const auto epochs = decodeEpochs(bytes);
  if (!epochs) return std::nullopt;

  // These fields take 4 + 2 + 2 + 8 + 4 + 4 = 24 bytes, from 21 to 45, which is videoHeaderSize,
  // so no dereference below can be empty.
  platform::ByteReader reader(bytes.subspan(epochsEnd));
  const std::uint32_t frameId = *reader.readU32();
  const std::uint16_t reservedZero = *reader.readU16();
  const std::uint16_t reservedOne = *reader.readU16();
  const std::uint64_t timestampUs = *reader.readU64();
  const std::uint32_t durationUs = *reader.readU32();
  const std::uint32_t length = *reader.readU32();
  if (reservedZero != 0 || reservedOne != 1 || durationUs == 0 || !isValidPayloadLength(length)) return std::nullopt;
  // A packet with a declared length of 1000 must be exactly 1045 bytes; a truncated one and one
  // with trailing bytes are both refused.
  if (bytes.size() != videoHeaderSize + length) return std::nullopt;

  return TimedVideoPacket{.streamId = bytes[streamIdOffset],
                          .epochs = *epochs,
                          .frameId = frameId,
                          .timestampUs = timestampUs,
                          .durationUs = durationUs,
                          .isKeyframe = bytes[flagsOffset] == 1,
                          .payload = copyOf(bytes.subspan(videoHeaderSize))};
}

std::optional<TimedMediaEpochs> TimedMediaPacketCodec::decodeEpochs(std::span<const std::uint8_t> bytes) {
  // The offsets count from the start of the packet. The read at 17 ends last, at byte 21, so if it
  // succeeded the three earlier ones did too, and testing metadataEpoch alone allows all four
  // dereferences.
  const auto streamGeneration = readU32(bytes, 5);
  const auto mediaEpoch = readU32(bytes, 9);
  const auto clockEpoch = readU32(bytes, 13);
  const auto metadataEpoch = readU32(bytes, 17);
  if (!metadataEpoch) return std::nullopt;  // shorter than 21 bytes
  if (*streamGeneration == 0 || *mediaEpoch == 0 || *clockEpoch == 0 || *metadataEpoch == 0) return std::nullopt;
  return TimedMediaEpochs{*streamGeneration, *mediaEpoch, *clockEpoch, *metadataEpoch};
}

std::optional<std::uint16_t> TimedMediaPacketCodec::readU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  platform::ByteReader reader(bytes);
  if (!reader.skip(offset)) return std::nullopt;
  return reader.readU16();
}

std::optional<std::uint32_t> TimedMediaPacketCodec::readU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  platform::ByteReader reader(bytes);
  if (!reader.skip(offset)) return std::nullopt;
  return reader.readU32();
}

std::optional<std::uint64_t> TimedMediaPacketCodec::readU64(std::span<const std::uint8_t> bytes, std::size_t offset) {
  platform::ByteReader reader(bytes);
  if (!reader.skip(offset)) return std::nullopt;
  return reader.readU64();
}

}  // namespace qel::transport
