#include "framing/audio_packet.hpp"

namespace qel::native::framing {

namespace {

using transport::TransportAudioPacketView;

constexpr std::size_t plainHeaderLength = transport::TransportAudioPacket::headerSize - 1;  // after the type byte

FramingError framingError(const TransportAudioPacketView::ReadError& error, std::size_t dataLength) {
  using Kind = TransportAudioPacketView::ReadError::Kind;
  switch (error.kind) {
    case Kind::tooShort: return {FramingError::TooSmall{dataLength}};
    case Kind::payloadOverrun: return {FramingError::PayloadOverrun{error.declared, error.available}};
    case Kind::unknownRedundancyCount: break;
  }
  // The count byte sits where a type byte would, and is reported as one.
  return {FramingError::UnexpectedType{0x00, error.redundancyCount}};
}

}  // namespace

std::vector<std::uint8_t> build_audio_packet(std::uint32_t sequence, std::uint64_t timestamp_us,
                                             std::span<const std::uint8_t> payload,
                                             std::optional<RedundantAudioFrame> redundant) {
  // The core checks no lengths (the caller's frames are what they are), so
  // it writes through the unchecked view rather than TransportAudioPacket.
  TransportAudioPacketView view{sequence, timestamp_us, payload, std::nullopt};
  if (redundant && !redundant->payload.empty()) {
    view.previous = TransportAudioPacketView::Redundancy{redundant->sequence, redundant->payload};
  }
  return view.encoded();
}

std::expected<ParsedAudioPacket, FramingError> parse_audio_packet(std::span<const std::uint8_t> data, bool typed) {
  const std::size_t o = typed ? 1 : 0;
  if (data.size() < o + plainHeaderLength) return std::unexpected(FramingError{FramingError::TooSmall{data.size()}});
  if (typed && data[0] != audioRecordType) {
    return std::unexpected(FramingError{FramingError::UnexpectedType{audioRecordType, data[0]}});
  }

  // Bytes after the declared payloads are accepted and ignored.
  const auto view = TransportAudioPacketView::readBody(data.subspan(o));
  if (!view) return std::unexpected(framingError(view.error(), data.size()));
  ParsedAudioPacket packet;
  packet.typed = typed;
  packet.sequence = view->sequenceNumber;
  packet.timestamp_us = view->timestamp;
  packet.payload = view->payload;
  if (view->previous) packet.redundant = RedundantAudioFrame{view->previous->sequenceNumber, view->previous->payload};
  return packet;
}

std::expected<ParsedAudioPacket, FramingError> parse_audio_packet_auto(std::span<const std::uint8_t> data) {
  return parse_audio_packet(data, !data.empty() && data[0] == audioRecordType);
}

}  // namespace qel::native::framing
