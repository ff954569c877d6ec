// Which capture sources a pipeline run holds, process-wide: one source
// feeds one run at a time, even across pipelines.
#pragma once

#include <mutex>
#include <unordered_set>

namespace qel::services {

class AudioPipelineSourceLease {
 public:
  static AudioPipelineSourceLease& shared();
  // False when the source is already held.
  bool acquire(const void* source);
  void release(const void* source);
  bool isHeld(const void* source) const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<const void*> owners_;
};

}  // namespace qel::services
