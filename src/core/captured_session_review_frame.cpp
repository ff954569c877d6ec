#include "core/captured_session_review_frame.hpp"

#include "platform/base64.hpp"

namespace qel::core {

using platform::Json;
using platform::JsonResult;

CapturedSessionReviewFrame CapturedSessionReviewFrame::make(ReviewFrameReference reference,
                                                            std::span<const std::uint8_t> imageData) {
  return {std::move(reference), platform::base64Encode(imageData)};
}

Json CapturedSessionReviewFrame::toJson() const {
  return Json{{"reference", reference.toJson()}, {"imageBase64", imageBase64}};
}

JsonResult<CapturedSessionReviewFrame> CapturedSessionReviewFrame::fromJson(const Json& value,
                                                                          std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());

  auto reference = platform::requiredJsonMember(
      value, path, "reference", [](const Json& v, std::string_view p) { return ReviewFrameReference::fromJson(v, p); });
  if (!reference) return std::unexpected(reference.error());
  auto imageBase64 = platform::requiredJsonMember(value, path, "imageBase64", platform::jsonString);
  if (!imageBase64) return std::unexpected(imageBase64.error());

  return CapturedSessionReviewFrame{std::move(*reference), std::move(*imageBase64)};
}

}  // namespace qel::core
