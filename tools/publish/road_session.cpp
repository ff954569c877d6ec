#include "road_session.hpp"

namespace qel::publish {

void RoadSession::stop() {
  {
    const std::lock_guard lock(stopLock_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  if (stopped_) return;
  stopped_ = true;
  if (road_) road_->stop();
  room_.leave();
}

}  // namespace qel::publish
