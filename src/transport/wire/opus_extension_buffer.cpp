#include "transport/wire/opus_extension_buffer.hpp"

#include <algorithm>

#include "platform/data/byte_writer.hpp"
#include "transport/wire/audio_sequence.hpp"
#include "transport/wire/timed_media_packet_codec.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport {

std::optional<std::vector<std::uint8_t>> OpusExtensionBuffer::makePacket(std::span<const std::uint8_t> extensionPayload,
                                                                         std::uint32_t sequenceNumber,
                                                                         std::uint64_t timestampUs) {
  if (!TransportAudioPacket::isValidPayload(extensionPayload)) return std::nullopt;

  platform::ByteWriter writer;
  writer.reserve(TimedMediaPacketCodec::audioHeaderSize + extensionPayload.size());
  writer.writeU8(TimedMediaPacketCodec::audioPacketType);
  writer.writeU8(TimedMediaPacketCodec::version);
  writer.writeU8(0);  // flags: no previous frame
  writer.writeU8(extensionStreamId);
  writer.writeU8(0);  // reserved
  // The extension stream has no generations of its own: every epoch is 1.
  for (int epoch = 0; epoch < 4; ++epoch) writer.writeU32(1);
  writer.writeU32(sequenceNumber);
  writer.writeU64(timestampUs);
  writer.writeU32(extensionDurationUs);
  writer.writeU32(static_cast<std::uint32_t>(extensionPayload.size()));  // below 50,000
  writer.writeBytes(extensionPayload);
  return writer.take();
}

void OpusExtensionBuffer::ingest(std::span<const std::uint8_t> packet) {
  // The stream number first: cheap, and it turns away every other timed
  // audio stream before any decoding.
  if (packet.size() < 4 || packet[3] != extensionStreamId) return;
  auto decoded = TimedMediaPacketCodec::decodeAudio(packet);
  if (!decoded || decoded->durationUs != extensionDurationUs) return;
  if (!TransportAudioPacket::isValidPayload(decoded->payload)) return;
  // A packet for a frame already handed on can never be paired.
  if (lastDeliveredSequence && !audioSequenceIsNewer(decoded->sequenceNumber, *lastDeliveredSequence)) return;

  if (pending.size() >= maximumPending) pending.erase(pending.begin());
  pending.push_back(std::move(*decoded));
}

AudioFrame OpusExtensionBuffer::extensionPayload(RecoveredTransportAudioFrame frame) {
  lastDeliveredSequence = frame.sequenceNumber;
  AudioFrame result{std::move(frame.payload), frame.timestamp, std::nullopt};

  const auto match = std::ranges::find(pending, frame.sequenceNumber, &TimedAudioPacket::sequenceNumber);
  if (match == pending.end()) return result;
  TimedAudioPacket packet = std::move(*match);
  pending.erase(match);
  // A restored frame's timestamp was derived, so only its number can match;
  // otherwise the timestamps must agree, or the packet belongs to another
  // stream run that reused the number.
  if (frame.wasRecovered || packet.timestampUs == frame.timestamp) result.opusExtensionData = std::move(packet.payload);
  return result;
}

}  // namespace qel::transport
