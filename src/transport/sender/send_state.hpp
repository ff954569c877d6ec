// The state every send path of the stream sender shares: counters, frame
// identifiers, the stream description and its revision, audio numbering,
// the sent-chunk ring and the queue of the video send loop.
//
// Thread note: every field but `lock` and `wake` is read and written only
// with `lock` held. The lock ranks below reference recovery (which is taken
// inside it) and above the room (see sender_lock_ranks.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <semaphore>
#include <vector>

#include "platform/media/media_time.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/sender/per_leg_values.hpp"
#include "transport/sender/sent_chunk_ring.hpp"
#include "transport/sender/sender_lock_ranks.hpp"
#include "transport/wire/audio_packet_send_history.hpp"

namespace qel::transport {

// A frame queued for the video send loop.
struct PendingFrame {
  std::vector<std::uint8_t> data;
  bool isKeyFrame = false;
  std::uint64_t timestamp = 0;  // microseconds
  std::uint8_t streamId = 0;
  PerLegValues recoveryEpochs;
  PerLegValues connections;
};

struct SendState {
  static constexpr std::size_t kRetransmitCapacity = SentChunkRing::kCapacity;
  static constexpr std::size_t kFailedFrameMemory = 64;

  mutable platform::OrderedMutex lock{lock_rank::kSendState, "stream sender send state"};
  // Counts queued frames plus stop signals; the send loop waits on it.
  std::counting_semaphore<> wake{0};

  bool isStreaming = false;
  std::uint32_t frameIdCounter = 0;
  std::optional<StreamMetadata> metadata;
  std::optional<std::chrono::system_clock::time_point> startTime;
  std::optional<platform::MediaTime> streamEpochTimestamp;  // first video time of relative timestamps
  std::optional<platform::MediaTime> audioEpochTimestamp;   // first audio time of relative timestamps
  std::uint64_t videoPacketsSent = 0;
  std::uint64_t audioPacketsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t videoEncodedBytesSent = 0;
  std::uint64_t videoProtectionBytesSent = 0;
  std::uint64_t videoRetransmitBytesSent = 0;
  std::uint64_t videoFramesSent = 0;
  std::uint64_t droppedFrameCount = 0;
  std::uint64_t videoNAKsReceived = 0;
  std::uint64_t videoNAKChunksRequested = 0;
  std::uint64_t videoRetransmitChunksSent = 0;
  std::uint64_t videoRetransmitChunksCacheMissed = 0;
  std::uint64_t videoRetransmitChunksExpired = 0;
  std::optional<std::uint32_t> lastNAKFrameId;
  std::uint32_t lastNAKMissingChunkCount = 0;
  std::optional<std::uint32_t> lastVideoFrameIdSent;
  std::optional<std::uint32_t> lastKeyframeFrameIdSent;
  // legs × 2^32 + frame id, oldest first, at most kFailedFrameMemory.
  std::deque<std::uint64_t> failedVideoFrameIds;
  // legs × 256 + stream id → the latest keyframe that leg accepted.
  std::map<std::uint16_t, std::uint32_t> lastAcceptedKeyframeIds;
  AudioPacketSendHistory audioPacketHistory;
  SentChunkRing retransmitBuffer;
  HybridTransportMode cachedTransportMode = HybridTransportMode::disconnected;
  std::optional<std::vector<std::uint8_t>> colorMetadata;
  std::uint64_t warmupBytesSent = 0;
  std::uint64_t warmupStartTime = 0;  // microseconds of the host's media clock
  bool warmupDisabled = false;
  bool isRemoteDesktop = false;
  std::uint64_t consecutiveDropCount = 0;
  std::uint64_t directSendLogCount = 0;
  std::deque<PendingFrame> pendingFrames;
  bool sendLoopRunning = false;
  bool videoSendInFlight = false;
  // Send loop threads that have not ended yet.
  std::uint32_t liveSendLoops = 0;
  // Advanced by every start and stop: a stop's clean-up on the main loop
  // that finds a newer generation belongs to a stream already replaced.
  std::uint64_t streamGeneration = 0;
};

}  // namespace qel::transport
