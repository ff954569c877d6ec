// The receiver's audio recovery buffer: restores lost frames from the next
// packet's redundancy, puts reordered frames back in order, gives up gaps
// that stay open too long, and hands frames on strictly in sequence order.
//
// States: no expected number yet (until the first packet), in order (nothing
// pending), or gap open (frames pending behind a missing number, with the
// time the gap was first seen). A gap closes when the missing frame arrives,
// directly or as redundancy; when a pending frame lies more than
// maximumReorderDistance ahead; or, on the receiver's timer path, once it has
// been open for reorderTimeoutNanoseconds. Frames given up are counted in
// `missing` and never delivered; a frame that arrives after its gap was given
// up is late and dropped.
//
// A value owned by one receiver and used from its one parse or network queue;
// it holds no lock. Times are a monotonic clock's nanoseconds, passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "transport/wire/recovered_transport_audio_frame.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport {

struct AudioPacketRecoveryBuffer {
  struct PendingFrame {
    RecoveredTransportAudioFrame frame{};

    friend bool operator==(const PendingFrame&, const PendingFrame&) = default;
  };

  // The receivers' settings: 256 remembered numbers, two packets of lead
  // before a gap is given up on arrival, 12 ms before the timer gives it up.
  static constexpr std::size_t defaultMaximumTrackedSequences = 256;
  static constexpr std::uint32_t defaultMaximumReorderDistance = 2;
  static constexpr std::uint64_t defaultReorderTimeoutNanoseconds = 12'000'000;

  std::size_t maximumTrackedSequences = defaultMaximumTrackedSequences;
  std::uint32_t maximumReorderDistance = defaultMaximumReorderDistance;
  std::uint64_t reorderTimeoutNanoseconds = defaultReorderTimeoutNanoseconds;

  // The most recently delivered numbers, at most maximumTrackedSequences;
  // the set and the order (oldest first) always hold the same numbers.
  std::unordered_set<std::uint32_t> deliveredSequences;
  std::deque<std::uint32_t> deliveryOrder;
  // Frames waiting for their turn; every key is ahead of nextExpectedSequence.
  std::map<std::uint32_t, PendingFrame> pendingFrames;
  std::optional<std::uint32_t> nextExpectedSequence{};
  std::optional<std::uint64_t> gapStartedAtNanoseconds{};
  std::uint64_t missing = 0;    // numbers given up as lost
  std::uint64_t delivered = 0;  // frames handed on

  AudioPacketRecoveryBuffer() = default;
  AudioPacketRecoveryBuffer(std::size_t maximumTrackedSequences, std::uint32_t maximumReorderDistance,
                            std::uint64_t reorderTimeoutNanoseconds);

  // Takes one decoded packet (its payloads move into the buffer) and returns
  // the frames that became deliverable, in order. `frameDurationUs` is the
  // duration of the frame before the packet's primary: it dates a frame
  // restored from redundancy.
  std::vector<RecoveredTransportAudioFrame> insert(TransportAudioPacket packet, std::uint64_t frameDurationUs,
                                                   std::uint64_t nowNanoseconds);

  // Delivers what can be delivered, giving up at most one gap. With
  // `flushGaps` (the receiver's timer) a gap also gives up by age.
  std::vector<RecoveredTransportAudioFrame> drain(std::uint64_t nowNanoseconds, bool flushGaps);

  // Back to the state before the first packet; the limits stay.
  void reset();

 private:
  void store(RecoveredTransportAudioFrame frame);
  void deliverConsecutive(std::vector<RecoveredTransportAudioFrame>& output);
  void remember(std::uint32_t sequenceNumber);
  std::optional<std::uint32_t> nearestPendingSequence() const;
  bool pendingBeyondReorderDistance() const;
};

}  // namespace qel::transport
