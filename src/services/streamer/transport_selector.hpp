// Which transport tier a sending session regards as active, and which tiers
// are usable now. The active tier moves along the profile's priority list:
// up to the best usable tier when one becomes available, down past a tier
// that is lost. It holds no connection: the session feeds it the
// transport's mode changes and reads its state for statistics and health.
//
// Threads: any. The state's lock is held only for single reads and writes;
// onTierChange is called without it. Two switches racing from different
// threads may interleave, and the last one wins. Set onTierChange before
// the selector is shared.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/session_profile.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

class TransportSelector {
 public:
  struct TransportState {
    core::TransportTier activeTier = core::TransportTier::relayQuic;
    bool p2pQuicAvailable = false;
    bool relayQuicAvailable = false;

    // The flag of the active tier, whether or not direct paths are enabled.
    bool isActiveTierAvailable() const;
    friend bool operator==(const TransportState&, const TransportState&) = default;
  };

  // The profile's first tier is active (relay-quic for an empty list); no
  // tier is available yet.
  TransportSelector(core::SessionType sessionType, core::TransportProfile transportProfile);

  core::SessionType sessionType() const { return sessionType_; }
  const core::TransportProfile& transportProfile() const { return transportProfile_; }
  TransportState state() const;

  // The tier is connected now: moves to the best available tier.
  void markAvailable(core::TransportTier tier);
  // The tier is lost: when it was the active tier, falls back along the list.
  void markUnavailable(core::TransportTier tier);
  // Moves to the most preferred available tier; with none, stays.
  void reevaluate();
  // No tier follows the active one in the priority list (also when the
  // active tier is not in it): a fallback has nowhere left to go.
  bool isOnLastTier() const;

  // Told of every switch, also one to the tier already active.
  std::function<void(core::TransportTier)> onTierChange;

 private:
  // p2p-quic counts only when the profile enables direct paths.
  bool isAvailable(core::TransportTier tier) const;
  std::optional<std::size_t> priorityIndex(core::TransportTier tier) const;
  // Moves past the active tier to the next available one; the last tier of
  // the list is the fallback of last resort, taken even when unavailable.
  void fallback();
  void switchTo(core::TransportTier tier);

  const std::shared_ptr<spdlog::logger> logger_;
  const core::SessionType sessionType_;
  const core::TransportProfile transportProfile_;
  const std::vector<core::TransportTier> tierPriority_;
  mutable std::mutex stateLock_;
  TransportState state_;  // stateLock_
};

}  // namespace qel::services
