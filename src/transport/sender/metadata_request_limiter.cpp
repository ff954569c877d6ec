/*
 * Each request first clears out expired answer times, then faces the requester's own count and the
 * spacing shared by everyone; its time is recorded only once both pass, so refused requests use up
 * no allowance.
 */
#include "transport/sender/metadata_request_limiter.hpp"

#include <algorithm>

namespace qel::transport {

namespace {
constexpr double kAnswerWindowSeconds = 60.0;
constexpr std::size_t kMaxAnswersPerWindow = 5;
constexpr double kBroadcastSpacingSeconds = 1.0;
}  // namespace

bool MetadataRequestLimiter::admit(const std::string& requester, double now) {
  // Prune first, so a refusal still forgets answers older than a minute.
  for (auto it = answered.begin(); it != answered.end();) {
    // An answer exactly 60 seconds old is dropped: at 70, one given at 10 no longer counts.
    std::erase_if(it->second, [now](double t) { return !(now - t < kAnswerWindowSeconds); });
    it = it->second.empty() ? answered.erase(it) : std::next(it);
  }
  if (const auto found = answered.find(requester);
      found != answered.end() && found->second.size() >= kMaxAnswersPerWindow) {
    return false;
  }
  if (lastBroadcast && now - *lastBroadcast < kBroadcastSpacingSeconds) return false;
  lastBroadcast = now;
  answered[requester].push_back(now);
  return true;
}

}  // namespace qel::transport
