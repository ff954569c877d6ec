// What a programme sent on a sending road answers from the road itself,
// and its stop: the ground both the development programme's session and a
// source's session stand on. Each adds how it starts and when its duration
// is through.
//
// Thread note: the accessors from any thread once started; stop on the
// publisher's run thread (and from the owner's destructor, which must stop
// before its own members go).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/serial_queue.hpp"
#include "programme_road.hpp"
#include "programme_room.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::publish {

class RoadSession : public ProgrammeRoad {
 public:
  // Ends the session and the stream; what the sender already holds leaves
  // first (within a bound). Wakes waitUntilSent.
  void stop() final;

  std::uint64_t framesEncoded() const final { return road_->framesEncoded(); }
  std::uint64_t framesSent() const final { return road_->framesSent(); }
  std::uint64_t keyframesSent() const final { return road_->keyframesSent(); }
  std::uint64_t keyframeRequests() const final { return road_->keyframeRequests(); }
  // The pictures captured when the latest viewer keyframe request came.
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const final { return road_->lastKeyframeRequestFrame(); }
  std::uint64_t audioPacketsSent() const final { return road_->audioPacketsSent(); }
  std::uint64_t bytesSent() const final { return road_->bytesSent(); }
  // An operator's request: the next picture a keyframe.
  void requestKeyframe() final { road_->requestKeyframe(); }
  // The description as the sender last published it (revision stamped).
  std::optional<transport::StreamMetadata> description() const final { return road_->description(); }
  std::optional<services::streamer::SendingRoadEnd> end() const final { return road_->end(); }
  services::streamer::StreamerServiceFeeds serviceFeeds() const final {
    return services::streamer::serviceFeedsOf(*road_);
  }

 protected:
  RoadSession() = default;

  platform::SerialQueue main_{"com.qel.publish.main", "publish-main"};
  ProgrammeRoom room_{main_};
  std::unique_ptr<services::streamer::SendingRoad> road_;
  // stop() or the road's end: waitUntilSent returns.
  std::mutex stopLock_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;  // stopLock_
  bool stopped_ = false;
};

}  // namespace qel::publish
