/*
 * Passes a relay request's stream number from the wrapped transport handler to the next event line
 * through one shared atomic slot.
 */
#include "services/streamer/sending_road_keyframe_requests.hpp"

#include <fmt/format.h>

#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::services::streamer {

void SendingRoadKeyframeRequests::tap(transport::HybridP2PTransport& transport) {
  // The handler shares ownership of the slot, so it stays valid even if this object goes first.
  transport.onViewerKeyframeRequested =
      [noted = relayStream_, forward = std::move(transport.onViewerKeyframeRequested)](std::uint8_t stream) {
        noted->store(stream);
        if (forward) forward(stream);
      };
}

std::string SendingRoadKeyframeRequests::line(std::uint64_t frames) {
  // Taking the number empties the slot: after streams 2 and 3 arrive together, one line names 3,
  // the next none.
  const int stream = relayStream_->exchange(-1);
  if (stream < 0) return fmt::format("keyframe request after {} frames", frames);
  return fmt::format("keyframe request from a viewer (stream {}) after {} frames", stream, frames);
}

}  // namespace qel::services::streamer
