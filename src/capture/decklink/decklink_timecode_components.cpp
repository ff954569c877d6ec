/*
 * Carries a timecode out as display text or JSON and reads the JSON form back. None of the
 * conversions checks that a field is in clock range, so 75 minutes passes through unchanged.
 */
#include "capture/decklink/decklink_timecode_components.hpp"

#include <fmt/format.h>

#include "platform/data/json_object_reader.hpp"

namespace qel::capture {

std::string DeckLinkTimecodeComponents::text() const {
  // 1, 2, 3 and 4 with drop-frame give "01:02:03;04". The width of two counts a minus sign, so -5
  // prints as "-5".
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", hours, minutes, seconds, dropFrame ? ';' : ':', frames);
}

platform::Json DeckLinkTimecodeComponents::toJson() const {
  return platform::Json{
      {"hours", hours}, {"minutes", minutes}, {"seconds", seconds}, {"frames", frames}, {"dropFrame", dropFrame}};
}

platform::JsonResult<DeckLinkTimecodeComponents> DeckLinkTimecodeComponents::fromJson(const platform::Json& value,
                                                                                       std::string_view path) {
  DeckLinkTimecodeComponents components;
  platform::JsonObjectReader reader(value, path);
  // These names must stay the same as those toJson() writes, or written values no longer read
  // back. The outcome comes from finish(), which has to follow all five reads.
  reader.required("hours", platform::jsonInteger<std::int64_t>, components.hours);
  reader.required("minutes", platform::jsonInteger<std::int64_t>, components.minutes);
  reader.required("seconds", platform::jsonInteger<std::int64_t>, components.seconds);
  reader.required("frames", platform::jsonInteger<std::int64_t>, components.frames);
  reader.required("dropFrame", platform::jsonBool, components.dropFrame);
  return reader.finish(components);
}

}  // namespace qel::capture
