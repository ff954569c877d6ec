/*
 * Keeps one availability flag per tier and one active tier, and moves the latter as flags change.
 * A tier gained leads to a search from the top of the priority list; the loss of the active tier
 * leads to a search below it. Both end in switchTo(), which records the tier under the lock and
 * then calls the handler outside it.
 */
#include "services/streamer/transport_selector.hpp"

#include <spdlog/logger.h>

#include <algorithm>

#include "platform/runtime/log.hpp"

namespace qel::services {

namespace {

using core::TransportTier;

std::string_view tierText(TransportTier tier) { return platform::toWire(tier); }

}  // namespace

bool TransportSelector::TransportState::isActiveTierAvailable() const {
  return activeTier == TransportTier::relayQuic ? relayQuicAvailable : p2pQuicAvailable;
}

TransportSelector::TransportSelector(core::SessionType sessionType, core::TransportProfile transportProfile)
    : logger_(platform::logger("qel.services.transport-selector")),
      sessionType_(sessionType),
      transportProfile_(std::move(transportProfile)),
      tierPriority_(transportProfile_.tierPriority) {
  state_.activeTier = tierPriority_.empty() ? TransportTier::relayQuic : tierPriority_.front();
}

TransportSelector::TransportState TransportSelector::state() const {
  const std::lock_guard lock(stateLock_);
  return state_;
}

void TransportSelector::markAvailable(TransportTier tier) {
  {
    const std::lock_guard lock(stateLock_);
    (tier == TransportTier::relayQuic ? state_.relayQuicAvailable : state_.p2pQuicAvailable) = true;
  }
  // Called after the lock is released, because reevaluate() takes the same non-recursive mutex
  // through state().
  reevaluate();
}

void TransportSelector::markUnavailable(TransportTier tier) {
  bool wasActive = false;
  {
    const std::lock_guard lock(stateLock_);
    (tier == TransportTier::relayQuic ? state_.relayQuicAvailable : state_.p2pQuicAvailable) = false;
    // Read under the same lock as the flag change, so both describe one moment. Losing an inactive
    // tier changes its flag and nothing else.
    wasActive = state_.activeTier == tier;
  }
  if (wasActive) fallback();
}

void TransportSelector::reevaluate() {
  const auto active = state().activeTier;
  for (const auto tier : tierPriority_) {
    // For a list of p2p-quic, relay-quic with relay active, p2p becoming available is found first
    // and switched to; with p2p active and available, relay becoming available changes nothing.
    if (!isAvailable(tier)) continue;
    // The active tier is the best available one: nothing to do.
    if (tier != active) switchTo(tier);
    return;
  }
}

bool TransportSelector::isOnLastTier() const {
  const auto index = priorityIndex(state().activeTier);
  return !index || *index + 1 == tierPriority_.size();
}

bool TransportSelector::isAvailable(TransportTier tier) const {
  const auto current = state();
  if (tier == TransportTier::relayQuic) return current.relayQuicAvailable;
  // The flag is stored even when the profile disables direct paths; this check is what keeps such
  // a tier from being chosen by availability.
  return current.p2pQuicAvailable && transportProfile_.p2pEnabled;
}

std::optional<std::size_t> TransportSelector::priorityIndex(TransportTier tier) const {
  const auto found = std::find(tierPriority_.begin(), tierPriority_.end(), tier);
  if (found == tierPriority_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - tierPriority_.begin());
}

void TransportSelector::fallback() {
  const auto active = state().activeTier;
  const auto index = priorityIndex(active);
  if (!index) {
    logger_->warn("Current tier {} not in priority list", tierText(active));
    return;
  }
  for (std::size_t next = *index + 1; next < tierPriority_.size(); ++next) {
    const auto tier = tierPriority_[next];
    // With p2p-quic, relay-quic and p2p lost, relay is taken even if its flag is false. If the
    // last tier itself is lost, the loop has no entries to visit and the active tier stays as it
    // is.
    if (isAvailable(tier) || tier == tierPriority_.back()) {
      switchTo(tier);
      return;
    }
  }
  logger_->warn("Already on last tier ({}), no further fallback", tierText(active));
}

void TransportSelector::switchTo(TransportTier tier) {
  TransportTier old;
  {
    const std::lock_guard lock(stateLock_);
    // The old tier is read in the same locked step as the write, so the logged pair is the
    // transition this call made.
    old = state_.activeTier;
    state_.activeTier = tier;
  }
  logger_->info("Transport tier switch: {} -> {}", tierText(old), tierText(tier));
  if (onTierChange) onTierChange(tier);
}

}  // namespace qel::services
