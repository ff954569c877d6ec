/*
 * Bounds a requested queue capacity; the result is never zero and never above maxQueueCapacity.
 */
#include "path/queue_capacity.hpp"

namespace qel::native::transport_core {

std::size_t normalize_queue_capacity(std::size_t requested) {
  if (requested == 0) return defaultQueueCapacity;
  if (requested >= maxQueueCapacity) return maxQueueCapacity;
  return requested;
}

}  // namespace qel::native::transport_core
