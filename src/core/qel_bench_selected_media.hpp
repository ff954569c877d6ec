// The media an end of a bench run has selected, as the trace's "selected"
// section records it under camelCase keys. Every field is optional: each end
// fills what it knows, and an absent field is left out of the JSON and read
// as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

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

  platform::Json toJson() const;
  static platform::JsonResult<QELBenchSelectedMedia> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const QELBenchSelectedMedia&, const QELBenchSelectedMedia&) = default;
};

}  // namespace qel::core
