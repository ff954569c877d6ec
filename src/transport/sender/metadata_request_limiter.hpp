// Rate limit of the answers to viewers' metadata requests: one answer a
// second across all viewers, and at most five answers a minute to any one
// viewer, so that a misbehaving viewer cannot make the sender flood the room.
//
// Thread note: a plain value; the sender touches it on its main loop only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::transport {

struct MetadataRequestLimiter {
  // Seconds of monotonic uptime.
  std::optional<double> lastBroadcast;
  // Per requesting identity (empty text for a request without one), the
  // times of the answers it received within the last minute.
  std::map<std::string, std::vector<double>, std::less<>> answered;

  // Whether the request is answered; records the answer when it is.
  bool admit(const std::string& requester, double now);
};

}  // namespace qel::transport
