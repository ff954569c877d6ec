// Timed media packets: the input goes to the audio, video and epoch
// decoders. A packet that decodes is written back from the decoded fields,
// field by field as the layout gives it, and must be the very same bytes;
// the offset reads agree with a plain big-endian reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_writer.hpp"
#include "transport/wire/timed_media_packet_codec.hpp"

using namespace qel;
using transport::TimedMediaPacketCodec;

namespace {

void writeHeader(platform::ByteWriter& writer, std::uint8_t type, std::uint8_t flags, std::uint8_t streamId,
                 const transport::TimedMediaEpochs& epochs) {
  writer.writeU8(type);
  writer.writeU8(TimedMediaPacketCodec::version);
  writer.writeU8(flags);
  writer.writeU8(streamId);
  writer.writeU8(0);
  writer.writeU32(epochs.streamGeneration);
  writer.writeU32(epochs.mediaEpoch);
  writer.writeU32(epochs.clockEpoch);
  writer.writeU32(epochs.metadataEpoch);
}

void requireSame(const std::vector<std::uint8_t>& written, std::span<const std::uint8_t> input) {
  fuzz::require(written.size() == input.size() && std::equal(written.begin(), written.end(), input.begin()));
}

void checkAudio(std::span<const std::uint8_t> input) {
  const auto packet = TimedMediaPacketCodec::decodeAudio(input);
  if (!packet) return;
  fuzz::require(packet->previousSequenceNumber.has_value() == packet->previousPayload.has_value());
  platform::ByteWriter writer;
  writeHeader(writer, TimedMediaPacketCodec::audioPacketType, packet->previousPayload ? 1 : 0, packet->streamId,
              packet->epochs);
  writer.writeU32(packet->sequenceNumber);
  writer.writeU64(packet->timestampUs);
  writer.writeU32(packet->durationUs);
  writer.writeU32(static_cast<std::uint32_t>(packet->payload.size()));
  if (packet->previousPayload) {
    writer.writeU32(*packet->previousSequenceNumber);
    writer.writeU32(static_cast<std::uint32_t>(packet->previousPayload->size()));
  }
  writer.writeBytes(packet->payload);
  if (packet->previousPayload) writer.writeBytes(*packet->previousPayload);
  requireSame(writer.bytes(), input);
}

void checkVideo(std::span<const std::uint8_t> input) {
  const auto packet = TimedMediaPacketCodec::decodeVideo(input);
  if (!packet) return;
  platform::ByteWriter writer;
  writeHeader(writer, TimedMediaPacketCodec::videoPacketType, packet->isKeyframe ? 1 : 0, packet->streamId,
              packet->epochs);
  writer.writeU32(packet->frameId);
  writer.writeU16(0);
  writer.writeU16(1);
  writer.writeU64(packet->timestampUs);
  writer.writeU32(packet->durationUs);
  writer.writeU32(static_cast<std::uint32_t>(packet->payload.size()));
  writer.writeBytes(packet->payload);
  requireSame(writer.bytes(), input);
}

std::optional<std::uint64_t> plainRead(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  if (offset > bytes.size() || bytes.size() - offset < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

}  // namespace

QEL_FUZZ_TARGET(timed_packet, data, size) {
  const std::span<const std::uint8_t> input(data, size);
  checkAudio(input);
  checkVideo(input);

  const auto epochs = TimedMediaPacketCodec::decodeEpochs(input);
  fuzz::require(!epochs || (size >= 21 && epochs->streamGeneration != 0 && epochs->mediaEpoch != 0 &&
                            epochs->clockEpoch != 0 && epochs->metadataEpoch != 0));

  // Offsets around the end of the input, and one hostile offset.
  for (std::size_t offset :
       {std::size_t{0}, size / 2, size > 8 ? size - 8 : 0, size, std::numeric_limits<std::size_t>::max()}) {
    const auto u16 = TimedMediaPacketCodec::readU16(input, offset);
    const auto u32 = TimedMediaPacketCodec::readU32(input, offset);
    const auto u64 = TimedMediaPacketCodec::readU64(input, offset);
    fuzz::require(u16.has_value() == plainRead(input, offset, 2).has_value() &&
                  (!u16 || *u16 == *plainRead(input, offset, 2)));
    fuzz::require(u32.has_value() == plainRead(input, offset, 4).has_value() &&
                  (!u32 || *u32 == *plainRead(input, offset, 4)));
    fuzz::require(u64.has_value() == plainRead(input, offset, 8).has_value() &&
                  (!u64 || *u64 == *plainRead(input, offset, 8)));
  }
  return 0;
}
