/*
 * Remembers when each key was last allowed and refuses it again until its interval has passed.
 * allow does the check, stores the time and calls evictOldest once the map outgrows its limit, so
 * memory stays bounded however many keys arrive.
 */
#include "conference/editorial/editorial_rate_gate.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace qel::conference {

bool EditorialRateGate::allow(const std::string& key, double interval, double now) {
  if (const auto found = lastAcceptedAt_.find(key); found != lastAcceptedAt_.end()) {
    // A refusal leaves the stored time alone, so repeated early tries do not lengthen the wait.
    if (now - found->second < interval) return false;
  }
  lastAcceptedAt_[key] = now;
  // The 257th key triggers the eviction, which leaves 193.
  if (lastAcceptedAt_.size() > kMaximumKeys) evictOldest();
  return true;
}

void EditorialRateGate::evictOldest() {
  std::vector<std::pair<double, const std::string*>> byTime;
  byTime.reserve(lastAcceptedAt_.size());
  for (const auto& [key, time] : lastAcceptedAt_) byTime.emplace_back(time, &key);
  const auto evicted = std::min(kEvictedKeys, byTime.size());
  std::ranges::partial_sort(byTime, byTime.begin() + static_cast<std::ptrdiff_t>(evicted), {},
                            &std::pair<double, const std::string*>::first);
  // Copied first, because the pointers lead into map entries that erase destroys.
  std::vector<std::string> keys;
  keys.reserve(evicted);
  for (std::size_t index = 0; index < evicted; ++index) keys.push_back(*byTime[index].second);
  for (const auto& key : keys) lastAcceptedAt_.erase(key);
}

double editorialGateSeconds(const platform::Clocks& clocks) {
  return std::chrono::duration<double>(clocks.monotonicNow().time_since_epoch()).count();
}

}  // namespace qel::conference
