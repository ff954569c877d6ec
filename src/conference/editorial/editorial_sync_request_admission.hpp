// Whether a moderator answers a drawing history request: at most 4 answers
// per requester in 10 s, at most one of them to a request without an
// identifier, and never two to the same requester's identifier while it is
// among the 512 most recently accepted. Bounded: 128 requesters tracked
// (the least recently seen one makes room), 512 identifiers remembered.
//
// `now` is the caller's monotonic clock in seconds (the run loop's
// monotonicNow): a step of the wall clock must not restart every window. A
// value earlier than a window's start still restarts that window.
//
// A plain value of the drawing service: main thread only, no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qel::conference {

struct EditorialSyncRequestAdmission {
  static constexpr double kWindowSeconds = 10;
  static constexpr int kMaximumAcceptedPerWindow = 4;
  static constexpr std::size_t kMaximumRequesters = 128;
  static constexpr std::size_t kMaximumRememberedRequestIDs = 512;

  struct RequesterWindow {
    double windowStartedAt = 0;
    int acceptedCount = 0;
    bool acceptedLegacy = false;  // a request without identifier was accepted
    double lastSeenAt = 0;        // accepted or not
    friend bool operator==(const RequesterWindow&, const RequesterWindow&) = default;
  };

  std::map<std::string, RequesterWindow, std::less<>> requesterWindows;
  // Keys "requester U+0000 identifier" of accepted requests, and the same
  // keys oldest first.
  std::set<std::string, std::less<>> recentRequestIDKeys;
  std::deque<std::string> recentRequestIDOrder;

  // True: answer the request. A request without `requestID` is a legacy
  // request. Records the request in both outcomes.
  bool admit(std::string_view requester, std::optional<std::string_view> requestID, double now);
};

}  // namespace qel::conference
