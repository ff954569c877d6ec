/*
 * Packets pass through store, which parks frames in pendingFrames, and then drain, which hands on
 * consecutive ones and decides whether an open gap is given up. The steps share
 * nextExpectedSequence as a cursor: insert sets it from the first packet, store refuses numbers
 * behind it, deliverConsecutive moves it one frame at a time, and drain jumps it across a gap.
 * Numbers wrap, so order is judged by audioSequenceDistance rather than by map key.
 */
#include "transport/wire/audio_packet_recovery_buffer.hpp"

#include <utility>

#include "transport/wire/audio_sequence.hpp"

namespace qel::transport {

AudioPacketRecoveryBuffer::AudioPacketRecoveryBuffer(std::size_t maximumTrackedSequences,
                                                     std::uint32_t maximumReorderDistance,
                                                     std::uint64_t reorderTimeoutNanoseconds)
    : maximumTrackedSequences(maximumTrackedSequences),
      maximumReorderDistance(maximumReorderDistance),
      reorderTimeoutNanoseconds(reorderTimeoutNanoseconds) {}

std::vector<RecoveredTransportAudioFrame> AudioPacketRecoveryBuffer::insert(TransportAudioPacket packet,
                                                                            std::uint64_t frameDurationUs,
                                                                            std::uint64_t nowNanoseconds) {
  TransportAudioPacketFrame& current = packet.current;

  // Only a copy of the frame right before the primary can be placed in time;
  // redundancy with any other number is ignored.
  std::optional<RecoveredTransportAudioFrame> candidate;
  // The subtraction wraps, so a primary numbered 0 accepts redundancy numbered 2^32 - 1.
  if (packet.previous && packet.previous->sequenceNumber == current.sequenceNumber - 1) {
    // Clamped because the subtraction is unsigned: a primary at 5,000 µs after a 20,000 µs frame
    // gives 0, not a huge time.
    const std::uint64_t timestamp = frameDurationUs > current.timestamp ? 0 : current.timestamp - frameDurationUs;
    candidate = RecoveredTransportAudioFrame{packet.previous->sequenceNumber, timestamp,
                                             std::move(packet.previous->payload), true};
  }

  // The first packet fixes where delivery starts; starting at the redundant
  // frame lets a stream's first packet also deliver its predecessor.
  if (!nextExpectedSequence) nextExpectedSequence = candidate ? candidate->sequenceNumber : current.sequenceNumber;

  if (candidate) store(std::move(*candidate));
  store({current.sequenceNumber, current.timestamp, std::move(current.payload), false});
  // Arrival gives up a gap by distance alone; giving up by age needs a drain call with flushGaps
  // set.
  return drain(nowNanoseconds, false);
}

std::vector<RecoveredTransportAudioFrame> AudioPacketRecoveryBuffer::drain(std::uint64_t nowNanoseconds,
                                                                           bool flushGaps) {
  std::vector<RecoveredTransportAudioFrame> output;
  // Runs first, so whatever is still pending afterwards lies behind a real gap.
  deliverConsecutive(output);

  if (const auto nearest = nearestPendingSequence()) {
    // Unsigned on purpose: the clock is monotonic, and a start "in the
    // future" reads as a very old gap rather than one that never expires.
    const bool expired =
        flushGaps && gapStartedAtNanoseconds && nowNanoseconds - *gapStartedAtNanoseconds >= reorderTimeoutNanoseconds;
    if (pendingBeyondReorderDistance() || expired) {
      // With 10 expected, 12 and 13 pending and a limit of 2, frame 13 is 3 ahead: 10 and 11 are
      // counted as missing, then 12 and 13 go out.
      missing += audioSequenceDistance(*nextExpectedSequence, *nearest);
      nextExpectedSequence = *nearest;
      gapStartedAtNanoseconds.reset();
      deliverConsecutive(output);
    }
  }

  if (pendingFrames.empty()) {
    gapStartedAtNanoseconds.reset();
  } else if (!gapStartedAtNanoseconds && nearestPendingSequence()) {
    // A further gap behind the one just given up starts its own clock here, because the old start
    // was cleared above.
    gapStartedAtNanoseconds = nowNanoseconds;
  }
  return output;
}

void AudioPacketRecoveryBuffer::reset() {
  // Remembered numbers must go too, or a restarted stream that reuses them would have its frames
  // dropped as duplicates.
  deliveredSequences.clear();
  deliveryOrder.clear();
  pendingFrames.clear();
  nextExpectedSequence.reset();
  gapStartedAtNanoseconds.reset();
  missing = 0;
  delivered = 0;
}

// The first copy of a frame wins, whether it came in its own packet or as
// redundancy; frames already delivered or behind the expected number are late.
void AudioPacketRecoveryBuffer::store(RecoveredTransportAudioFrame frame) {
  const std::uint32_t sequence = frame.sequenceNumber;
  if (deliveredSequences.contains(sequence) || pendingFrames.contains(sequence)) return;
  // Equal counts as ahead, so the expected frame itself is kept.
  if (nextExpectedSequence && !audioSequenceIsAhead(sequence, *nextExpectedSequence)) return;
  pendingFrames.emplace(sequence, PendingFrame{std::move(frame)});
}

void AudioPacketRecoveryBuffer::deliverConsecutive(std::vector<RecoveredTransportAudioFrame>& output) {
  while (nextExpectedSequence) {
    const auto found = pendingFrames.find(*nextExpectedSequence);
    if (found == pendingFrames.end()) return;
    output.push_back(std::move(found->second.frame));
    pendingFrames.erase(found);
    ++delivered;
    remember(*nextExpectedSequence);
    nextExpectedSequence = *nextExpectedSequence + 1;
  }
}

// The number must not be remembered already, which store ensures; a duplicate in the deque would
// let an eviction remove a number from the set too early.
void AudioPacketRecoveryBuffer::remember(std::uint32_t sequenceNumber) {
  deliveredSequences.insert(sequenceNumber);
  deliveryOrder.push_back(sequenceNumber);
  if (deliveryOrder.size() > maximumTrackedSequences) {
    deliveredSequences.erase(deliveryOrder.front());
    deliveryOrder.pop_front();
  }
}

std::optional<std::uint32_t> AudioPacketRecoveryBuffer::nearestPendingSequence() const {
  if (!nextExpectedSequence) return std::nullopt;
  std::optional<std::uint32_t> nearest;
  // The whole map is scanned because key order fails at the wrap: with 4294967294 expected and
  // 4294967295 and 1 pending, the map starts with 1, yet 4294967295 is nearer.
  for (const auto& [sequence, pending] : pendingFrames) {
    if (!audioSequenceIsAhead(sequence, *nextExpectedSequence)) continue;
    if (!nearest || audioSequenceDistance(*nextExpectedSequence, sequence) <
                        audioSequenceDistance(*nextExpectedSequence, *nearest)) {
      nearest = sequence;
    }
  }
  return nearest;
}

bool AudioPacketRecoveryBuffer::pendingBeyondReorderDistance() const {
  if (!nextExpectedSequence) return false;
  for (const auto& [sequence, pending] : pendingFrames) {
    // Strictly greater: with 10 expected and a limit of 2, frame 12 still waits and frame 13 ends
    // the wait.
    if (audioSequenceIsAhead(sequence, *nextExpectedSequence) &&
        audioSequenceDistance(*nextExpectedSequence, sequence) > maximumReorderDistance) {
      return true;
    }
  }
  return false;
}

}  // namespace qel::transport
