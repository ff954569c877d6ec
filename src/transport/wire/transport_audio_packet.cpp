/*
 * Writes and parses transport audio packets through a view that borrows its payloads. Encoding
 * validates the payloads, points a view at them and lets it write the bytes. Decoding checks the
 * type byte, has the view read the rest, then applies the payload limits and exact size before
 * copying into an owning packet. A view is usable only while the bytes behind it live.
 */
#include "transport/wire/transport_audio_packet.hpp"

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"

namespace qel::transport {

bool TransportAudioPacket::isValidPayload(std::span<const std::uint8_t> payload) {
  return !payload.empty() && payload.size() < payloadLimit;
}

std::optional<std::vector<std::uint8_t>> TransportAudioPacket::encode(
    std::uint32_t sequenceNumber, std::uint64_t timestamp, std::span<const std::uint8_t> payload,
    const std::optional<TransportAudioPacketRedundancy>& previous) {
  if (!isValidPayload(payload)) return std::nullopt;
  // An invalid previous payload refuses the whole packet; it isn't dropped to send the primary
  // frame alone.
  if (previous && !isValidPayload(previous->payload)) return std::nullopt;

  // Both lengths are below 50,000, so they fit their 32-bit fields.
  TransportAudioPacketView view{sequenceNumber, timestamp, payload, std::nullopt};
  if (previous) view.previous = TransportAudioPacketView::Redundancy{previous->sequenceNumber, previous->payload};
  return view.encoded();
}

std::optional<TransportAudioPacket> TransportAudioPacket::decode(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that bytes[0] exists. It covers only the plain header; readBody
  // tests for the longer one once it knows the redundancy count.
  if (bytes.size() < headerSize || bytes[0] != packetType) return std::nullopt;
  const auto view = TransportAudioPacketView::readBody(bytes.subspan(1));
  if (!view || !isValidPayload(view->payload)) return std::nullopt;
  if (view->previous && !isValidPayload(view->previous->payload)) return std::nullopt;
  // Nothing may follow the payloads: the lengths must account for every byte.
  if (view->encodedSize() != bytes.size()) return std::nullopt;

  TransportAudioPacket packet;
  packet.current = {view->sequenceNumber, view->timestamp, {view->payload.begin(), view->payload.end()}};
  if (view->previous) {
    const auto& redundant = view->previous->payload;
    packet.previous =
        TransportAudioPacketRedundancy{view->previous->sequenceNumber, {redundant.begin(), redundant.end()}};
  }
  return packet;
}

std::size_t TransportAudioPacketView::encodedSize() const {
  return previous ? TransportAudioPacket::redundantHeaderSize + payload.size() + previous->payload.size()
                  : TransportAudioPacket::headerSize + payload.size();
}

std::vector<std::uint8_t> TransportAudioPacketView::encoded() const {
  platform::ByteWriter writer;
  // encodedSize must match the writes below, since decode also uses it for its exact-length test.
  // Payloads of 100 and 80 bytes give 26 + 180 = 206.
  writer.reserve(encodedSize());
  writer.writeU8(TransportAudioPacket::packetType);
  writer.writeU32(sequenceNumber);
  writer.writeU64(timestamp);
  // The cast keeps only the low 32 bits, so a caller that skips encode must keep its payload sizes
  // within that range.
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

std::expected<TransportAudioPacketView, TransportAudioPacketView::ReadError> TransportAudioPacketView::readBody(
    std::span<const std::uint8_t> body) {
  using Kind = ReadError::Kind;
  // The header constants count the type byte, which body lacks, so the sizes here are 17 and 25.
  constexpr std::size_t plainHeader = TransportAudioPacket::headerSize - 1;
  constexpr std::size_t redundantHeader = TransportAudioPacket::redundantHeaderSize - 1;
  if (body.size() < plainHeader) return std::unexpected(ReadError{Kind::tooShort});

  // Every read below is covered by the length checks; value_or only keeps
  // them total.
  platform::ByteReader reader(body);
  TransportAudioPacketView view;
  view.sequenceNumber = reader.readU32().value_or(0);
  view.timestamp = reader.readU64().value_or(0);
  const std::uint64_t primaryLength = reader.readU32().value_or(0);
  const std::uint8_t count = reader.readU8().value_or(0);

  std::uint64_t previousLength = 0;
  std::size_t header = plainHeader;
  if (count == 1) {
    if (body.size() < redundantHeader) return std::unexpected(ReadError{Kind::tooShort});
    // The payload stays empty until both lengths have been checked against the body; the engaged
    // optional marks that it must be filled in below.
    view.previous = Redundancy{reader.readU32().value_or(0), {}};
    previousLength = reader.readU32().value_or(0);
    header = redundantHeader;
  } else if (count != 0) {
    return std::unexpected(ReadError{Kind::unknownRedundancyCount, 0, 0, count});
  }

  // Cannot wrap below zero: body was checked against whichever header size was chosen.
  const std::size_t available = body.size() - header;
  const std::uint64_t declared = primaryLength + previousLength;  // two 32-bit values: no overflow
  // For example, a 125-byte body with count 1 leaves 100 bytes after its header; lengths 60 and 50
  // declare 110, so the result is payloadOverrun with 110 and 100.
  if (available < declared) return std::unexpected(ReadError{Kind::payloadOverrun, declared, available});
  // Narrowing loses nothing, as the length is now known to be no larger than available.
  const auto primary = static_cast<std::size_t>(primaryLength);
  // Bytes past the declared payloads are not an error here; decode finds them by comparing
  // encodedSize with the input size.
  view.payload = body.subspan(header, primary);
  if (view.previous) view.previous->payload = body.subspan(header + primary, static_cast<std::size_t>(previousLength));
  return view;
}

}  // namespace qel::transport
