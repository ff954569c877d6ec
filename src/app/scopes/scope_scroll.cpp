#include "app/scopes/scope_scroll.hpp"

#include <cmath>

namespace qel::app {

std::optional<int> ScopeScroll::ScrollTarget::handle(const Input& input) {
  using Phase = Input::Phase;
  if (input.momentum || input.phase == Phase::cancelled) return std::nullopt;
  if (!std::isfinite(input.timestamp) || !std::isfinite(input.deltaX) || !std::isfinite(input.deltaY)) {
    return std::nullopt;
  }

  const bool paused = input.phase == Phase::none && input.timestamp - lastEvent > gesturePause;
  if (input.phase == Phase::began || paused) {
    distance = {};
    cycled = false;
  }
  lastEvent = input.timestamp;
  if (cycled) return std::nullopt;

  const double scale = input.precise ? 1 : lineScale;
  distance.width += scale * input.deltaX;
  distance.height += scale * input.deltaY;
  const double h = distance.height;
  const double w = distance.width;
  // Both sums may have grown past every finite value; then neither
  // comparison holds and the gesture just takes no step.
  if (std::abs(h) >= stepDistance && std::abs(h) > 2 * std::abs(w)) {
    cycled = true;
    return h < 0 ? +1 : -1;
  }
  return std::nullopt;
}

}  // namespace qel::app
