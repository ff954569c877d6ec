// SendingRoad: adaptive bitrate within the options' bounds. The viewers'
// quality reports reach the session through the sender bridge, which the
// stream's start installs.
#include <utility>

#include <fmt/format.h>

#include "services/streamer/adaptive_bitrate_controller.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/session_orchestrator.hpp"

namespace qel::services::streamer {

std::expected<void, SendingRoadError> SendingRoad::adaptBitrate() {
  const auto& bounds = options_.adaptiveBitrate;
  if (!bounds) return {};
  // After the start: the start sets the session's bitrate from its
  // configuration, and a controller installed before would take its ceiling
  // from the policy's state before that, the encoder starting at the floor.
  auto enabled = orchestrator_->enableAdaptiveBitrate(bounds->initialBps, bounds->floorBps, bounds->ceilingBps);
  if (!enabled)
    return std::unexpected(SendingRoadError{
        2, fmt::format("adaptive bitrate cannot run: {}", AdaptiveBitrateController::description(enabled.error()))});
  return {};
}

}  // namespace qel::services::streamer
