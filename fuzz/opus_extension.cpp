// The Opus extension buffer as a receiver drives it: the input is a run of
// records
//   u8 op, u16 length, `length` bytes
// where an even op ingests the bytes as a received packet and an odd op
// hands a delivered frame over for pairing (its number, timestamp and
// recovered flag read from the bytes). Each record's bytes are also offered
// to the packet writer, whose output must read back as the same frame.
//
// Promises checked: at most eight packets are held, each a well-formed
// extension packet; pairing yields the frame's own payload and time, and
// extension bytes only from a held packet of that number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/wire/timed_media_packet_codec.hpp"
#include "transport/wire/transport_audio_packet.hpp"

using namespace qel;
using transport::OpusExtensionBuffer;

namespace {

void checkWriter(std::span<const std::uint8_t> payload, std::uint32_t sequence, std::uint64_t timestamp) {
  const auto packet = OpusExtensionBuffer::makePacket(payload, sequence, timestamp);
  fuzz::require(packet.has_value() == transport::TransportAudioPacket::isValidPayload(payload));
  if (!packet) return;
  const auto decoded = transport::TimedMediaPacketCodec::decodeAudio(*packet);
  fuzz::require(decoded && decoded->streamId == 0xFF && decoded->sequenceNumber == sequence &&
                decoded->timestampUs == timestamp && decoded->durationUs == 20'000 &&
                std::ranges::equal(decoded->payload, payload) && !decoded->previousPayload);
}

void checkHeld(const OpusExtensionBuffer& buffer) {
  fuzz::require(buffer.pending.size() <= 8);
  for (const auto& packet : buffer.pending) {
    fuzz::require(packet.streamId == 0xFF && packet.durationUs == 20'000);
    fuzz::require(transport::TransportAudioPacket::isValidPayload(packet.payload));
  }
}

}  // namespace

QEL_FUZZ_TARGET(opus_extension, data, size) {
  OpusExtensionBuffer buffer;
  buffer.ingest(std::span(data, size));
  checkHeld(buffer);

  platform::ByteReader reader(std::span(data, size));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;

    platform::ByteReader fields(body);
    const std::uint32_t sequence = fields.readU32().value_or(0);
    const std::uint64_t timestamp = fields.readU64().value_or(0);
    checkWriter(fields.readRemaining(), sequence, timestamp);

    if (op % 2 == 0) {
      buffer.ingest(body);
    } else {
      const bool held =
          std::ranges::any_of(buffer.pending, [&](const auto& p) { return p.sequenceNumber == sequence; });
      const std::vector<std::uint8_t> payload(body.begin(), body.end());
      const auto frame = buffer.extensionPayload({sequence, timestamp, payload, (op & 0x02) != 0});
      fuzz::require(frame.data == payload && frame.timestamp == timestamp);
      fuzz::require(!frame.opusExtensionData || held);
      fuzz::require(buffer.lastDeliveredSequence == sequence);
    }
    checkHeld(buffer);
  }
  return 0;
}
