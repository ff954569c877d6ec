// Which video sources a pipeline run drives, process-wide: one source feeds
// one run at a time, even across pipelines. A retired run gives its lease
// back only once all of its work has ended.
//
// Threads: any; the lock is a leaf (nothing is called under it).
#pragma once

#include <unordered_set>

#include "platform/runtime/ordered_mutex.hpp"
#include "services/streamer/streamer_lock_ranks.hpp"

namespace qel::services {

class VideoSourceLeases {
 public:
  static VideoSourceLeases& shared();
  // False when the source is leased already.
  bool insert(const void* source);
  // False when the source was not leased.
  bool remove(const void* source);
  bool contains(const void* source) const;

 private:
  mutable platform::OrderedMutex lock_{lock_rank::kVideoSourceLeases, "video source leases"};
  std::unordered_set<const void*> owners_;  // guarded by lock_
};

}  // namespace qel::services
