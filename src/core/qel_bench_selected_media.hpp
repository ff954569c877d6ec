// The media an end of a bench run has selected, as the trace records it.
// Every field is optional; each end fills what it knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::core {

struct QELBenchSelectedMedia {
  std::optional<std::string> codecLabel;
  std::optional<std::string> chromaLabel;
  std::optional<std::int64_t> bitDepth;
  std::optional<double> targetFps;
  std::optional<std::int64_t> bitrateKbps;
  std::optional<std::int64_t> encodedWidth;
  std::optional<std::int64_t> encodedHeight;
  std::optional<std::string> rateControl;
  std::optional<std::string> behaviorMode;
  std::optional<std::string> gopStructure;
  std::optional<std::int64_t> keyframeIntervalFrames;
  std::optional<double> keyframeIntervalSec;
  std::optional<std::int64_t> maxPendingFrames;
  std::optional<std::int64_t> dataRateLimitBytes;
  std::optional<double> dataRateLimitBurstMultiplier;
  std::optional<double> dataRateLimitWindowSeconds;

  friend bool operator==(const QELBenchSelectedMedia&, const QELBenchSelectedMedia&) = default;
};

}  // namespace qel::core
