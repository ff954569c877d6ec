// One timecode value as a DeckLink output embeds it and the output test
// prints it: hours, minutes, seconds, frames and whether drop-frame counting
// is in effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::capture {

struct DeckLinkTimecodeComponents {
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  std::int64_t frames = 0;
  bool dropFrame = false;

  // "HH:MM:SS:FF", with ";" before the frames for drop-frame. Each number
  // takes at least two digits; larger (or negative) ones print in full.
  std::string text() const;

  // An object with exactly "hours", "minutes", "seconds", "frames" and
  // "dropFrame".
  platform::Json toJson() const;
  // All five required; the four counts must be whole numbers that fit in 64
  // bits and the flag a boolean. Other members are ignored.
  static platform::JsonResult<DeckLinkTimecodeComponents> fromJson(const platform::Json& value,
                                                                   std::string_view path = {});

  friend bool operator==(const DeckLinkTimecodeComponents&, const DeckLinkTimecodeComponents&) = default;
};

}  // namespace qel::capture
