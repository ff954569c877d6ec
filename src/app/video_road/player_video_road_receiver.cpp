// A receiver's pictures into the road. Each access unit hops to the
// media-ingress queue, where ingest runs; the subscription holds the road
// weakly, so a receiver that outlives its pipeline reaches nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/video_road/player_video_road.hpp"
#include "core/media_frames.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/receivers/received_programme.hpp"

namespace qel::app {

void PlayerVideoRoad::subscribeReceiverVideo(transport::ReceivedProgramme& receiver, std::uint64_t generation,
                                             std::optional<platform::Uuid> attempt,
                                             std::vector<platform::Subscription>& subscriptions,
                                             std::shared_ptr<platform::RunLoop> ingress,
                                             std::function<std::function<void()>()> onDecoded) {
  subscriptions.push_back(receiver.videoFrameReceived().subscribe(
      [weakRoad = weak_from_this(), generation, attempt, ingress = std::move(ingress),
       onDecoded = std::move(onDecoded)](const core::ReceivedVideoFrame& frame) {
        ingress->post([weakRoad, generation, attempt, frame, confirm = onDecoded ? onDecoded() : nullptr] {
          if (const auto road = weakRoad.lock())
            road->ingestVideoAccessUnit(frame.data, frame.isKeyframe, static_cast<std::int64_t>(frame.timestampUs),
                                        std::nullopt, generation, attempt, confirm);
        });
      }));
}

}  // namespace qel::app
