// A held review picture with its place in the stream: the body the session
// review service client sends (it adds members of its own).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/review_frame_reference.hpp"
#include "platform/data/json.hpp"

namespace qel::core {

struct CapturedSessionReviewFrame {
  ReviewFrameReference reference{};
  std::string imageBase64{};  // standard alphabet, padded, no line breaks

  // The frame for these image bytes, stored Base64-encoded.
  static CapturedSessionReviewFrame make(ReviewFrameReference reference, std::span<const std::uint8_t> imageData);

  friend bool operator==(const CapturedSessionReviewFrame&, const CapturedSessionReviewFrame&) = default;

  platform::Json toJson() const;
  // "reference" (an object) and "imageBase64" (a string) required; the text
  // is taken as it is, its Base64 is not checked here.
  static platform::JsonResult<CapturedSessionReviewFrame> fromJson(const platform::Json& value,
                                                                   std::string_view path = {});
};

}  // namespace qel::core
