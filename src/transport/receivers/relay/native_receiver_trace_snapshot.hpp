// The counters every receiver reports to the player's statistics and bench
// trace: reassembly, keyframe waits, FEC and reordering. The two signed
// fields are current counts; the rest are as the receiver keeps them.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>

namespace qel::transport {

struct NativeReceiverTraceSnapshot {
  std::int64_t partialFrames = 0;
  std::uint64_t stalePartialFramesDropped = 0;
  std::uint64_t keyframeRequestsSent = 0;
  std::uint64_t receiverKeyframeWaits = 0;
  std::uint64_t receiverKeyframeWaitFrames = 0;
  std::uint64_t receiverKeyframeRecoveries = 0;
  std::uint64_t framesDroppedWaitingForKeyframe = 0;
  bool waitingForKeyframe = false;
  std::uint64_t videoFECParityPacketsReceived = 0;
  std::uint64_t videoFECRecoveredChunks = 0;
  std::uint64_t videoFECRecoveredFrames = 0;
  std::uint64_t videoFramesReordered = 0;
  std::uint64_t videoReorderTimeouts = 0;
  std::int64_t pendingReorderedFrames = 0;

  friend bool operator==(const NativeReceiverTraceSnapshot&, const NativeReceiverTraceSnapshot&) = default;
};

}  // namespace qel::transport
