/*
 * Keeps one mutex-guarded set of source addresses; the pointers are compared, never dereferenced.
 */
#include "services/streamer/audio_pipeline_source_lease.hpp"

namespace qel::services {

AudioPipelineSourceLease& AudioPipelineSourceLease::shared() {
  static AudioPipelineSourceLease lease;
  return lease;
}

bool AudioPipelineSourceLease::acquire(const void* source) {
  std::lock_guard guard(lock_);
  // insert gives false for an address already present, so check and claim are one step under the
  // lock.
  return owners_.insert(source).second;
}

void AudioPipelineSourceLease::release(const void* source) {
  std::lock_guard guard(lock_);
  owners_.erase(source);
}

bool AudioPipelineSourceLease::isHeld(const void* source) const {
  std::lock_guard guard(lock_);
  return owners_.contains(source);
}

}  // namespace qel::services
