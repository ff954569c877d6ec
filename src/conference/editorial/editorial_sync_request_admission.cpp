/*
 * Decides per requester whether a request is answered, and records the outcome. admit works on a
 * copy of the requester's window, restarts it when it has run out, applies the limits and stores
 * it back. Accepted identifiers live in a set for lookup and a queue for age, which must always
 * hold the same keys.
 */
#include "conference/editorial/editorial_sync_request_admission.hpp"

#include <algorithm>
#include <utility>

namespace qel::conference {

namespace {

using RequesterWindowMap = std::map<std::string, EditorialSyncRequestAdmission::RequesterWindow, std::less<>>;

// The requester seen least recently; among equal times the smallest
// identity (the map's order, kept by the strict comparison).
void forgetLeastRecentRequester(RequesterWindowMap& windows) {
  const auto oldest = std::min_element(windows.begin(), windows.end(), [](const auto& left, const auto& right) {
    return left.second.lastSeenAt < right.second.lastSeenAt;
  });
  if (oldest != windows.end()) windows.erase(oldest);
}

}  // namespace

bool EditorialSyncRequestAdmission::admit(std::string_view requester, std::optional<std::string_view> requestID,
                                          double now) {
  RequesterWindow window{now, 0, false, now};
  if (const auto found = requesterWindows.find(requester); found != requesterWindows.end()) {
    window = found->second;
    // A window begun at 100 still counts at 109.9 and restarts at 110.
    if (now < window.windowStartedAt || now - window.windowStartedAt >= kWindowSeconds) {
      window.windowStartedAt = now;
      window.acceptedCount = 0;
      window.acceptedLegacy = false;
    }
  } else if (requesterWindows.size() >= kMaximumRequesters) {
    // Making room before the insert below keeps the map at 128.
    forgetLeastRecentRequester(requesterWindows);
  }

  const bool accepted = [&] {
    // Tested before the identifier is recorded, so a request refused for the count can succeed
    // with the same identifier in a later window.
    if (window.acceptedCount >= kMaximumAcceptedPerWindow) return false;
    if (!requestID) {
      if (window.acceptedLegacy) return false;
      window.acceptedLegacy = true;
      return true;
    }
    std::string key(requester);
    // The separator keeps "ab" with "c" apart from "a" with "bc".
    key += '\0';
    key += *requestID;
    if (recentRequestIDKeys.contains(key)) return false;
    while (recentRequestIDOrder.size() >= kMaximumRememberedRequestIDs) {
      recentRequestIDKeys.erase(recentRequestIDOrder.front());
      recentRequestIDOrder.pop_front();
    }
    recentRequestIDKeys.insert(key);
    recentRequestIDOrder.push_back(std::move(key));
    return true;
  }();

  if (accepted) ++window.acceptedCount;
  window.lastSeenAt = now;
  requesterWindows.insert_or_assign(std::string(requester), window);
  return accepted;
}

}  // namespace qel::conference
