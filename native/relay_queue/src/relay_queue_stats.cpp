/*
 * Publishes the queue limits through two independent relaxed stores, so a concurrent reader may
 * briefly see one new and one old value.
 */
#include "relay_queue/relay_queue_stats.hpp"

#include <utility>

namespace qel::native {

void RelayQueueStats::set_queue_limits(std::uint64_t maxBytes, std::uint64_t maxAgeMs) {
  queueMaxBytes.store(maxBytes, std::memory_order_relaxed);
  queueMaxAgeMs.store(maxAgeMs, std::memory_order_relaxed);
}

void RelayQueueStats::set_queue_policy(std::string policy) {
  const std::lock_guard lock(queuePolicyLock_);
  queuePolicy_ = std::move(policy);
}

std::string RelayQueueStats::queue_policy() const {
  // The returned copy is made before the lock is released.
  const std::lock_guard lock(queuePolicyLock_);
  return queuePolicy_;
}

}  // namespace qel::native
