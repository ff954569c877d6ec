/*
 * Holds the latest scope data and announces each write. Every setter stores its value before it
 * sends changed_, so a listener that calls snapshot in response reads the new state.
 */
#include "app/scopes/player_scope_feed.hpp"

#include <utility>

namespace qel::app {

void PlayerScopeFeed::setFrame(std::optional<color::VideoScopeFrame> frame) {
  frame_.set(std::move(frame));
  changed_.send();
}

void PlayerScopeFeed::setSignal(std::optional<color::ScopeSignalMode> signal) {
  signal_.set(std::move(signal));
  changed_.send();
}

void PlayerScopeFeed::setShowingStill(bool showingStill) {
  showingStill_.set(showingStill);
  changed_.send();
}

platform::Subscription PlayerScopeFeed::subscribeSignal(
    std::function<void(const std::optional<color::ScopeSignalMode>&)> observer) {
  return signal_.subscribe(std::move(observer));
}

bool PlayerScopeFeed::isFullRange() const {
  // A frame that describes its signal settles the matter even when it says video range; the
  // measured range is not consulted then.
  if (frame_.value() && frame_.value()->signal) return frame_.value()->signal->fullRange;
  if (signal_.value() && signal_.value()->measuredRange)
    return *signal_.value()->measuredRange == core::SignalRange::full;
  return false;
}

PlayerScopeFeed::Snapshot PlayerScopeFeed::snapshot() const {
  // The range is worked out here, so the flag agrees with the frame and signal copied beside it.
  return Snapshot{frame_.value(), signal_.value(), showingStill_.value(), isFullRange()};
}

}  // namespace qel::app
