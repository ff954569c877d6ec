// How a sending session could not start or go on, and how it ended by
// itself: one line for the operator and the status a program exits with.
//
// Thread note: plain values.
#pragma once

#include <string>

namespace qel::services::streamer {

// Status 1 for a refusal or a failure on the way (2: options refused).
struct SendingRoadError {
  int exitStatus = 1;
  std::string message;
};

// 0 when the session's source finished, 1 when it was lost.
struct SendingRoadEnd {
  int status = 0;
  std::string message;
  friend bool operator==(const SendingRoadEnd&, const SendingRoadEnd&) = default;
};

}  // namespace qel::services::streamer
