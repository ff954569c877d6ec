// Where in a stream a held review picture lies, sent to the session review
// service with the picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct ReviewFrameReference {
  std::string streamId{};
  std::string streamStartTime{};
  std::string sourceName{};
  // Microseconds as decimal text: it travels as a JSON string so that no
  // reader rounds a large time through a double.
  std::string mediaTimeUs{};
  std::int64_t rateNumerator = 0;
  std::int64_t rateDenominator = 0;
  std::int64_t sourceWidth = 0;   // pixels
  std::int64_t sourceHeight = 0;  // pixels

  // A copy for another picture of the same stream: the time and size
  // replaced, stream, start time, source and rate kept.
  ReviewFrameReference withFrame(std::int64_t mediaTimeUs, std::int64_t sourceWidth, std::int64_t sourceHeight) const;

  friend bool operator==(const ReviewFrameReference&, const ReviewFrameReference&) = default;

  platform::Json toJson() const;
  // All eight members required with their exact JSON types; others ignored.
  static platform::JsonResult<ReviewFrameReference> fromJson(const platform::Json& value, std::string_view path = {});
};

}  // namespace qel::core
