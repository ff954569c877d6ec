#include "core/captured_session_review_frame.hpp"

#include "platform/data/base64.hpp"
#include "platform/data/json_object_reader.hpp"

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

JsonResult<CapturedSessionReviewFrame> CapturedSessionReviewFrame::fromJson(const Json& value, std::string_view path) {
  CapturedSessionReviewFrame frame;
  platform::JsonObjectReader reader(value, path);
  reader.required(
      "reference", [](const Json& v, std::string_view p) { return ReviewFrameReference::fromJson(v, p); },
      frame.reference);
  reader.required("imageBase64", platform::jsonString, frame.imageBase64);
  return reader.finish(std::move(frame));
}

}  // namespace qel::core
