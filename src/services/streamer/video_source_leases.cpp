/*
 * Keeps one process-wide set of source addresses behind a lock; insert both tests and claims a
 * source in one locked step, so two runs cannot both win it.
 */
#include "services/streamer/video_source_leases.hpp"

#include <mutex>

namespace qel::services {

VideoSourceLeases& VideoSourceLeases::shared() {
  static VideoSourceLeases leases;
  return leases;
}

bool VideoSourceLeases::insert(const void* source) {
  const std::lock_guard lock(lock_);
  return owners_.insert(source).second;
}

bool VideoSourceLeases::remove(const void* source) {
  const std::lock_guard lock(lock_);
  return owners_.erase(source) > 0;
}

bool VideoSourceLeases::contains(const void* source) const {
  const std::lock_guard lock(lock_);
  return owners_.contains(source);
}

}  // namespace qel::services
