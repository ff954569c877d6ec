// The in-process relay the throughput benchmarks send through, and the
// publisher queue limits they run under: both large enough that a run
// measures the path, not a queue's shedding.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

#include "relay/local_relay.hpp"

namespace qel::bench {

// Lifts the native publisher's queue limits for this process.
inline void liftPublisherQueueLimits() {
  ::setenv("QEL_NATIVE_RELAY_QUEUE_MAX_BYTES", "268435456", 1);
  ::setenv("QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS", "2000", 1);
}

// A relay on a free port with large room queues, admitting `token` as
// publisher and subscriber of `room` ("*": of any room).
inline std::expected<std::unique_ptr<relay::LocalRelay>, std::string> startThroughputRelay(const char* room,
                                                                                           const char* token) {
  relay::RelayOptions options;
  options.port = 0;
  options.queueCapacity = 4096;
  options.queueMaxBytes = 256u << 20;
  options.queueMaxAge = std::chrono::seconds(2);
  (void)options.tokens.add(relay::RelayRole::publisher, room, token);
  (void)options.tokens.add(relay::RelayRole::subscriber, room, token);
  return relay::LocalRelay::start(std::move(options));
}

}  // namespace qel::bench
