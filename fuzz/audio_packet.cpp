// Transport audio packets as a receiver meets them: each parsed, and every
// one that parses fed to a recovery buffer, mixed with timer drains and
// resets. The input is a run of records
//   u8 op, u16 length, `length` bytes
// where op's low two bits pick insert / timer drain / plain drain / reset
// and its high bits set the frame duration and the clock step. The first
// byte sets the buffer's reorder distance and remembered count.
//
// Promises checked: a packet that parses writes back to the very same bytes;
// delivered frames come out strictly in sequence order (modulo 2^32), each at
// most once, with a valid payload; every number skipped between two
// deliveries is counted missing; the buffer's bookkeeping stays consistent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "transport/wire/audio_packet_recovery_buffer.hpp"
#include "transport/wire/audio_sequence.hpp"
#include "transport/wire/transport_audio_packet.hpp"

using namespace qel;
using transport::AudioPacketRecoveryBuffer;
using transport::TransportAudioPacket;

namespace {

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::optional<TransportAudioPacket> parse(std::span<const std::uint8_t> bytes) {
  auto packet = TransportAudioPacket::decode(bytes);
  if (!packet) return std::nullopt;
  const auto again = TransportAudioPacket::encode(packet->current.sequenceNumber, packet->current.timestamp,
                                                  packet->current.payload, packet->previous);
  fuzz::require(again.has_value() && sameBytes(*again, bytes));
  return packet;
}

class DeliveryCheck {
 public:
  void take(const std::vector<transport::RecoveredTransportAudioFrame>& frames) {
    for (const auto& frame : frames) {
      fuzz::require(TransportAudioPacket::isValidPayload(frame.payload));
      if (last_) {
        // Ahead of the number after the last delivery, which may itself be
        // up to 2^31 - 1 further on when a gap that wide is given up.
        const std::uint32_t expected = *last_ + 1;
        fuzz::require(transport::audioSequenceIsAhead(frame.sequenceNumber, expected));
        skipped_ += transport::audioSequenceDistance(expected, frame.sequenceNumber);
      }
      last_ = frame.sequenceNumber;
      ++count_;
    }
  }

  void verify(const AudioPacketRecoveryBuffer& buffer) const {
    fuzz::require(buffer.delivered == count_);
    fuzz::require(buffer.missing == skipped_);
    fuzz::require(buffer.deliveredSequences.size() == buffer.deliveryOrder.size());
    fuzz::require(buffer.deliveryOrder.size() <= buffer.maximumTrackedSequences);
    if (buffer.pendingFrames.empty()) fuzz::require(!buffer.gapStartedAtNanoseconds);
    for (const auto& [sequence, pending] : buffer.pendingFrames) {
      fuzz::require(buffer.nextExpectedSequence.has_value());
      fuzz::require(pending.frame.sequenceNumber == sequence);
      fuzz::require(transport::audioSequenceIsNewer(sequence, *buffer.nextExpectedSequence));
      fuzz::require(!buffer.deliveredSequences.contains(sequence));
    }
  }

  void reset() { *this = {}; }

 private:
  std::optional<std::uint32_t> last_;
  std::uint64_t count_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace

QEL_FUZZ_TARGET(audio_packet, data, size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)parse(input);  // the whole input as one packet
  if (size == 0) return 0;

  AudioPacketRecoveryBuffer buffer(16 + (data[0] >> 3) * 8, data[0] & 0x07, 12'000'000);
  DeliveryCheck check;
  std::uint64_t now = 0;
  platform::ByteReader reader(input.subspan(1));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    const std::uint64_t step = op >> 2;
    now += step * 1'000'000;
    switch (op & 0x03) {
      case 0:
        if (auto packet = parse(body)) check.take(buffer.insert(std::move(*packet), step * 1'000, now));
        break;
      case 1: check.take(buffer.drain(now, true)); break;
      case 2: check.take(buffer.drain(now, false)); break;
      case 3:
        buffer.reset();
        check.reset();
        break;
    }
    check.verify(buffer);
  }
  return 0;
}
