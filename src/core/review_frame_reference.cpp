/*
 * Writes a picture's place in its stream as a flat JSON object and reads it back, and derives the
 * reference for another picture from an existing one. toJson and fromJson have to spell the member
 * names alike: each is required on reading, so a name changed on one side alone makes fromJson
 * refuse what toJson wrote.
 */
#include "core/review_frame_reference.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

using platform::Json;
using platform::JsonResult;

ReviewFrameReference ReviewFrameReference::withFrame(std::int64_t mediaTimeUs, std::int64_t sourceWidth,
                                                     std::int64_t sourceHeight) const {
  ReviewFrameReference copy = *this;
  // The parameters hide the members of the same names, so the new values go in through the copy.
  copy.mediaTimeUs = std::to_string(mediaTimeUs);
  copy.sourceWidth = sourceWidth;
  copy.sourceHeight = sourceHeight;
  return copy;
}

Json ReviewFrameReference::toJson() const {
  return Json{
      {"streamId", streamId},       {"streamStartTime", streamStartTime}, {"sourceName", sourceName},
      {"mediaTimeUs", mediaTimeUs}, {"rateNumerator", rateNumerator},     {"rateDenominator", rateDenominator},
      {"sourceWidth", sourceWidth}, {"sourceHeight", sourceHeight},
  };
}

JsonResult<ReviewFrameReference> ReviewFrameReference::fromJson(const Json& value, std::string_view path) {
  constexpr auto integer = platform::jsonInteger<std::int64_t>;
  ReviewFrameReference reference;
  platform::JsonObjectReader reader(value, path);
  reader.required("streamId", platform::jsonString, reference.streamId);
  reader.required("streamStartTime", platform::jsonString, reference.streamStartTime);
  reader.required("sourceName", platform::jsonString, reference.sourceName);
  // Kept as text without parsing, so 9007199254740993, which a double cannot hold, survives
  // unchanged.
  reader.required("mediaTimeUs", platform::jsonString, reference.mediaTimeUs);
  reader.required("rateNumerator", integer, reference.rateNumerator);
  reader.required("rateDenominator", integer, reference.rateDenominator);
  reader.required("sourceWidth", integer, reference.sourceWidth);
  reader.required("sourceHeight", integer, reference.sourceHeight);
  return reader.finish(std::move(reference));
}

}  // namespace qel::core
