/*
 * Numbers and encodes outgoing payloads; the counter and the remembered frame change only after a
 * successful encode, so a refused payload uses up no number.
 */
#include "transport/wire/audio_packet_send_history.hpp"

namespace qel::transport {

std::optional<AudioPacketSendHistory::Packet> AudioPacketSendHistory::nextPacket(std::span<const std::uint8_t> payload,
                                                                                 std::uint64_t timestamp) {
  auto bytes =
      TransportAudioPacket::encode(nextSequenceNumber, timestamp, payload, fecEnabled ? previous : std::nullopt);
  if (!bytes) return std::nullopt;

  const std::uint32_t sequenceNumber = nextSequenceNumber;
  nextSequenceNumber = sequenceNumber + 1;  // wraps after 2^32 - 1
  // Replaced after encoding, which needed the older frame; the bytes are copied because the span
  // is only borrowed.
  if (fecEnabled) previous = TransportAudioPacketRedundancy{sequenceNumber, {payload.begin(), payload.end()}};
  return Packet{std::move(*bytes), sequenceNumber};
}

void AudioPacketSendHistory::setFecEnabled(bool enabled) {
  if (enabled == fecEnabled) return;
  fecEnabled = enabled;
  previous.reset();
}

}  // namespace qel::transport
