// The summary a sending session writes when it stops: twelve members under
// their field names, the reals rounded half away from zero (to 2 decimals
// for durations in seconds and milliseconds, to 1 for the rest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct SessionReport {
  double sessionDurationS = 0;
  std::uint64_t totalFramesSent = 0;
  std::uint64_t totalFramesDropped = 0;  // slot drops plus pre-encode drops
  double avgFps = 0;
  double avgEncodeMs = 0;
  double avgCaptureMs = 0;
  double peakEncodeMs = 0;    // since the last interval snapshot
  double totalEncodedMb = 0;  // megabytes of 1 048 576 bytes
  double avgBitrateMbps = 0;
  std::uint64_t totalCaptureErrors = 0;
  std::uint64_t totalEncodeErrors = 0;
  std::uint64_t reconnectAttempts = 0;

  platform::Json toJson() const;
  // Every member required with its exact type.
  static platform::JsonResult<SessionReport> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const SessionReport&, const SessionReport&) = default;
};

// `value` rounded to `decimals` places, halves away from zero.
double roundedToDecimals(double value, int decimals);

}  // namespace qel::core
