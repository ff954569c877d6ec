// The ranks of the streamer's locks (platform::OrderedMutex), in the
// program-wide table beside app/base/app_lock_ranks.hpp. A lock may only be
// taken while every lock held ranks lower, so a debug build aborts on a
// wrong order at once.
//
//   590      a sending road's mode      kSendingRoadMode
//   600      viewer negotiation         kViewerNegotiation
//   610      orchestrator lifecycle     kOrchestratorLifecycle
//   620      bitrate policy             kBitratePolicy
//   630      adaptive bitrate           kAdaptiveBitrate
//   650      video pipeline state       kVideoPipelineState
//   660      a video run's condition    kVideoRunCondition
//   670      video source leases        kVideoSourceLeases
//
// A sending road hands the transport's modes to its orchestrator under its
// mode lock, so that lock ranks below all of the orchestrator's.
// The orchestrator holds its lifecycle or viewer-negotiation lock when it
// starts, stops or reads the video pipeline, so the pipeline's state lock
// ranks above all four. The pipeline never takes its state lock while a
// run's condition is held. The source lease table is a leaf, taken under
// the state lock when a run starts. Everything the pipeline calls under
// these (the frame slot, the encoder's own lock) is a plain mutex that calls
// nothing back, and the streamer's locks rank below the room's and the
// sender's: handlers and the sender are called with none of them held.
#pragma once

namespace qel::services::lock_rank {

inline constexpr int kSendingRoadMode = 590;
inline constexpr int kViewerNegotiation = 600;  // recursive: held again by the same thread, never ranked twice
inline constexpr int kOrchestratorLifecycle = 610;
inline constexpr int kBitratePolicy = 620;
inline constexpr int kAdaptiveBitrate = 630;
inline constexpr int kVideoPipelineState = 650;
inline constexpr int kVideoRunCondition = 660;
inline constexpr int kVideoSourceLeases = 670;
static_assert(kSendingRoadMode < kViewerNegotiation);
static_assert(kViewerNegotiation < kOrchestratorLifecycle && kOrchestratorLifecycle < kBitratePolicy &&
              kBitratePolicy < kAdaptiveBitrate && kAdaptiveBitrate < kVideoPipelineState);
static_assert(kVideoPipelineState < kVideoRunCondition && kVideoRunCondition < kVideoSourceLeases);

}  // namespace qel::services::lock_rank
