// The bitrate a sending session hands its encoder: the operator's bitrate
// bounded by the lowest ceiling the viewers reported, by the room's ceiling
// for the path the stream takes now, and by the adaptive bitrate target
// when adaptive bitrate is on.
//
// The session orchestrator owns one policy. Its state is one group of
// fields under one lock (the orchestrator's bitrate policy lock), so viewer
// negotiation can read and narrow several of them in one locked section
// through locked(). The adaptive bitrate controller sits under a second,
// higher-ranked lock and outlives sessions: stop and start keep it until
// disableAdaptiveBitrate().
//
// Lock order: the policy lock, then the adaptive bitrate lock (held only to
// read the controller), then the controller's own lock. The change handler
// and the log line run after the policy lock is released, so a handler may
// call back into the policy. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/encoder_update_channel.hpp"
#include "core/media_policy.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "services/streamer/adaptive_bitrate_controller.hpp"
#include "services/streamer/streamer_lock_ranks.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

class SessionBitratePolicy {
 public:
  // Everything guarded by the policy lock. Bitrates in bits per second.
  struct State {
    std::int64_t operatorBitrateBps = 0;
    transport::HybridTransportMode activeTransportMode = transport::HybridTransportMode::disconnected;
    bool relayFanoutActive = false;
    // Lowest ceiling the viewers reported; only narrows while a session lasts.
    std::optional<std::int64_t> receiverBitrateCeilingBps;
    // The viewers' merged decode capabilities; only narrows while a session lasts.
    std::optional<std::map<std::string, std::string>> negotiatedViewerCapabilities;
    std::optional<std::int64_t> lastScheduledBitrateBps;
    std::optional<std::int64_t> lastEncoderBitrateBps;
    std::optional<std::int64_t> policyCeilingBps;
    std::optional<std::int64_t> lastScheduledAverageCap;
    std::optional<std::int64_t> configuredAverageBitrateCap;
  };

  // Called with the scheduled bitrate and the reason, no lock held.
  using ChangeHandler = std::function<void(std::int64_t bitrateBps, const std::string& reason)>;

  // `ceilings` are the room's per-path ceilings (the session's media policy);
  // updates go to `channel`, which must outlive the policy. An adaptive
  // bitrate controller times its changes on `clocks` (the session's, which
  // must outlive the policy).
  SessionBitratePolicy(core::MediaPolicy::BitrateCeilings ceilings, core::EncoderUpdateChannel& channel,
                       std::shared_ptr<spdlog::logger> logger,
                       const platform::Clocks& clocks = platform::SystemClocks::instance());
  SessionBitratePolicy(const SessionBitratePolicy&) = delete;
  SessionBitratePolicy& operator=(const SessionBitratePolicy&) = delete;
  ~SessionBitratePolicy();

  // Set once, before the session starts.
  void setOnBitratePolicyChanged(ChangeHandler handler);

  // A session's start: operator, last scheduled and last encoder bitrate =
  // `bitrateBps`; both average caps = `averageBitrateCap`; disconnected, no
  // fan-out, no receiver ceiling, no viewer record, no policy ceiling. The
  // policy is not applied here. The adaptive bitrate controller stays.
  void resetForSession(std::int64_t bitrateBps, std::optional<std::int64_t> averageBitrateCap);

  // Runs `work(State&)` under the policy lock and returns what it returns.
  // `work` must not call back into the policy.
  template <typename Work>
  decltype(auto) locked(Work&& work) {
    std::lock_guard guard(lock_);
    return std::forward<Work>(work)(state_);
  }

  // Recomputes and, when something changed, sends the encoder its bitrate.
  void applyBitratePolicy(const std::string& reason);
  // Below 1 counts as 1; then the policy runs with its reason.
  void setOperatorBitrate(std::int64_t bitrateBps);
  void restoreOperatorBitrate(std::int64_t bitrateBps);
  void setRelayFanoutActive(bool active);
  // A video pipeline error: the next policy run sends its bitrate again.
  void clearLastScheduledBitrate();

  // Refused (nothing installed, nothing applied) with a floor below 1 or a
  // ceiling below the floor.
  std::expected<void, AdaptiveBitrateController::BoundsError> enableAdaptiveBitrate(
      std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
      const AdaptiveBitrateController::Thresholds& thresholds = AdaptiveBitrateController::Thresholds::defaults());
  void disableAdaptiveBitrate();
  // The installed controller, if any (read under the adaptive bitrate lock).
  std::shared_ptr<AdaptiveBitrateController> adaptiveBitrate() const;
  void ingestQualitySample(double jitterMs, double throughputMbps, double packetLossPercent, std::int64_t bufferLevel);

  // The configured average cap bounded by the transport cap and the
  // receiver ceiling; absent when none is configured. The caller holds the
  // policy lock (inside locked()): it reads `state` as given.
  std::optional<std::int64_t> effectiveAverageBitrateCap(const State& state) const;
  // The ceiling of the path the stream takes now (see the .cpp).
  std::int64_t transportCap(const State& state) const;

 private:
  const core::MediaPolicy::BitrateCeilings ceilings_;
  core::EncoderUpdateChannel& channel_;
  std::shared_ptr<spdlog::logger> logger_;
  const platform::Clocks& clocks_;
  ChangeHandler onChanged_;

  platform::OrderedMutex lock_{lock_rank::kBitratePolicy, "bitrate policy"};
  State state_;  // guarded by lock_

  mutable platform::OrderedMutex adaptiveLock_{lock_rank::kAdaptiveBitrate, "adaptive bitrate"};
  std::shared_ptr<AdaptiveBitrateController> adaptive_;  // guarded by adaptiveLock_
};

}  // namespace qel::services
