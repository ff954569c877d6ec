#include "transport/wire/transport_audio_packet.hpp"

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"

namespace qel::transport {

namespace {

bool isValidLength(std::uint32_t length) { return length >= 1 && length < TransportAudioPacket::payloadLimit; }

}  // namespace

bool TransportAudioPacket::isValidPayload(std::span<const std::uint8_t> payload) {
  return !payload.empty() && payload.size() < payloadLimit;
}

std::optional<std::vector<std::uint8_t>> TransportAudioPacket::encode(
    std::uint32_t sequenceNumber, std::uint64_t timestamp, std::span<const std::uint8_t> payload,
    const std::optional<TransportAudioPacketRedundancy>& previous) {
  if (!isValidPayload(payload)) return std::nullopt;
  if (previous && !isValidPayload(previous->payload)) return std::nullopt;

  // Both lengths are below 50,000, so they fit their 32-bit fields and the
  // total cannot overflow.
  platform::ByteWriter writer;
  writer.reserve(previous ? redundantHeaderSize + payload.size() + previous->payload.size()
                          : headerSize + payload.size());
  writer.writeU8(packetType);
  writer.writeU32(sequenceNumber);
  writer.writeU64(timestamp);
  writer.writeU32(static_cast<std::uint32_t>(payload.size()));
  writer.writeU8(previous ? 1 : 0);
  if (previous) {
    writer.writeU32(previous->sequenceNumber);
    writer.writeU32(static_cast<std::uint32_t>(previous->payload.size()));
  }
  writer.writeBytes(payload);
  if (previous) writer.writeBytes(previous->payload);
  return writer.take();
}

std::optional<TransportAudioPacket> TransportAudioPacket::decode(std::span<const std::uint8_t> bytes) {
  // The fixed header first, so every read below it has its bytes.
  if (bytes.size() < headerSize) return std::nullopt;
  platform::ByteReader reader(bytes);
  const auto type = reader.readU8();
  const auto sequenceNumber = reader.readU32();
  const auto timestamp = reader.readU64();
  const auto primaryLength = reader.readU32();
  const auto redundancyCount = reader.readU8();
  if (*type != packetType || !isValidLength(*primaryLength)) return std::nullopt;

  std::optional<std::uint32_t> previousSequence;
  std::uint32_t previousLength = 0;
  if (*redundancyCount == 1) {
    if (bytes.size() < redundantHeaderSize) return std::nullopt;
    previousSequence = reader.readU32();
    previousLength = *reader.readU32();
    if (!isValidLength(previousLength)) return std::nullopt;
  } else if (*redundancyCount != 0) {
    return std::nullopt;
  }

  // Nothing may follow the payloads: the lengths must account for every byte.
  if (reader.remaining() != std::size_t{*primaryLength} + previousLength) return std::nullopt;
  const auto primary = reader.readBytes(*primaryLength);
  const auto redundant = reader.readRemaining();

  TransportAudioPacket packet;
  packet.current = {*sequenceNumber, *timestamp, {primary->begin(), primary->end()}};
  if (previousSequence) {
    packet.previous = TransportAudioPacketRedundancy{*previousSequence, {redundant.begin(), redundant.end()}};
  }
  return packet;
}

}  // namespace qel::transport
