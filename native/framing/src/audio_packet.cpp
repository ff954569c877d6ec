#include "framing/audio_packet.hpp"

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"

namespace qel::native::framing {

namespace {

constexpr std::size_t plainHeaderLength = 17;      // sequence, timestamp, length, count
constexpr std::size_t redundantHeaderLength = 25;  // plus redundant sequence and length

}  // namespace

std::vector<std::uint8_t> build_audio_packet(std::uint32_t sequence, std::uint64_t timestamp_us,
                                             std::span<const std::uint8_t> payload,
                                             std::optional<RedundantAudioFrame> redundant) {
  if (redundant && redundant->payload.empty()) redundant.reset();
  platform::ByteWriter writer;
  writer.reserve(1 + redundantHeaderLength + payload.size() + (redundant ? redundant->payload.size() : 0));
  writer.writeU8(audioRecordType);
  writer.writeU32(sequence);
  writer.writeU64(timestamp_us);
  writer.writeU32(static_cast<std::uint32_t>(payload.size()));
  writer.writeU8(redundant ? 1 : 0);
  if (redundant) {
    writer.writeU32(redundant->sequence);
    writer.writeU32(static_cast<std::uint32_t>(redundant->payload.size()));
  }
  writer.writeBytes(payload);
  if (redundant) writer.writeBytes(redundant->payload);
  return writer.take();
}

std::expected<ParsedAudioPacket, FramingError> parse_audio_packet(std::span<const std::uint8_t> data, bool typed) {
  const std::size_t o = typed ? 1 : 0;
  if (data.size() < o + plainHeaderLength) return std::unexpected(FramingError{FramingError::TooSmall{data.size()}});
  if (typed && data[0] != audioRecordType) {
    return std::unexpected(FramingError{FramingError::UnexpectedType{audioRecordType, data[0]}});
  }

  // Reads of the fixed fields are covered by the length checks; value_or
  // only keeps them total.
  platform::ByteReader reader(data.subspan(o));
  ParsedAudioPacket packet;
  packet.typed = typed;
  packet.sequence = reader.readU32().value_or(0);
  packet.timestamp_us = reader.readU64().value_or(0);
  const std::uint64_t primaryLength = reader.readU32().value_or(0);
  const auto count = reader.readU8().value_or(0);

  if (count == 0) {
    const std::size_t available = data.size() - (o + plainHeaderLength);
    if (available < primaryLength) {
      return std::unexpected(FramingError{FramingError::PayloadOverrun{primaryLength, available}});
    }
    packet.payload = data.subspan(o + plainHeaderLength, static_cast<std::size_t>(primaryLength));
    return packet;
  }
  if (count == 1) {
    if (data.size() < o + redundantHeaderLength) {
      return std::unexpected(FramingError{FramingError::TooSmall{data.size()}});
    }
    const auto redundantSequence = reader.readU32().value_or(0);
    const std::uint64_t redundantLength = reader.readU32().value_or(0);
    const std::size_t available = data.size() - (o + redundantHeaderLength);
    const std::uint64_t declared = primaryLength + redundantLength;  // two u32s: no overflow
    if (available < declared) {
      return std::unexpected(FramingError{FramingError::PayloadOverrun{declared, available}});
    }
    const std::size_t start = o + redundantHeaderLength;
    packet.payload = data.subspan(start, static_cast<std::size_t>(primaryLength));
    packet.redundant = RedundantAudioFrame{
        redundantSequence,
        data.subspan(start + static_cast<std::size_t>(primaryLength), static_cast<std::size_t>(redundantLength))};
    return packet;
  }
  return std::unexpected(FramingError{FramingError::UnexpectedType{0x00, count}});
}

std::expected<ParsedAudioPacket, FramingError> parse_audio_packet_auto(std::span<const std::uint8_t> data) {
  return parse_audio_packet(data, !data.empty() && data[0] == audioRecordType);
}

}  // namespace qel::native::framing
