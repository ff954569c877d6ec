/*
 * Implements the locked connection time and the lock-free byte count.
 */
#include "transport/diagnostics_collector.hpp"

namespace qel::transport {

std::optional<platform::WallClock::time_point> DiagnosticsCollector::SessionInfo::connectionTime() const {
  const std::lock_guard lock(mutex_);
  return connectionTime_;
}

void DiagnosticsCollector::SessionInfo::setConnectionTime(std::optional<platform::WallClock::time_point> time) {
  const std::lock_guard lock(mutex_);
  connectionTime_ = time;
}

void DiagnosticsCollector::ThroughputInfo::raiseTo(std::uint64_t total) {
  auto stored = bytesTransferred.load();
  // A failed exchange reloads stored, so the comparison runs again: with total 150 and stored 100,
  // another writer's 200 ends the loop and stays.
  while (total > stored && !bytesTransferred.compare_exchange_weak(stored, total)) {
  }
}

void DiagnosticsCollector::addBytesTransferred(std::uint64_t count) { diagnostics_.throughput->bytesTransferred += count; }

}  // namespace qel::transport
