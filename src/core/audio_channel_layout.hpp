// Channel layouts of an audio stream, travelling as their 8-bit number. The
// number is the layout's channel count, except for `custom` (0), a layout
// the stream describes some other way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

enum class AudioChannelLayout : std::uint8_t {
  custom = 0,
  mono = 1,
  stereo = 2,
  threeChannel = 3,
  quad = 4,
  fiveChannel = 5,
  surround51 = 6,
  surround61 = 7,
  surround71 = 8,
  surround81 = 9,
  surround91 = 10,
  surround101 = 11,
  surround111 = 12,
  surround121 = 13,
  surround131 = 14,
  surround141 = 15,
  surround151 = 16,
};

constexpr std::uint8_t rawValue(AudioChannelLayout layout) { return static_cast<std::uint8_t>(layout); }

// No value for numbers above 16.
constexpr std::optional<AudioChannelLayout> audioChannelLayoutFromRaw(std::uint8_t raw) {
  if (raw > 16) return std::nullopt;
  return static_cast<AudioChannelLayout>(raw);
}

// The channel count of a layout; `custom` gives 0.
constexpr std::int64_t channelCount(AudioChannelLayout layout) { return rawValue(layout); }

// The layout for a channel count: never `custom`. Counts of 1 and less
// (including 0 and anything negative) are mono, counts past the largest
// layout are that layout, so an encoder always gets a layout it can open.
constexpr AudioChannelLayout audioChannelLayoutForChannelCount(std::int64_t count) {
  if (count <= 1) return AudioChannelLayout::mono;
  if (count >= 16) return AudioChannelLayout::surround151;
  return static_cast<AudioChannelLayout>(count);
}

// A JSON number naming a layout; any other number is dataCorrupted.
platform::JsonResult<AudioChannelLayout> readAudioChannelLayout(const platform::Json& value,
                                                                std::string_view path = {});
inline constexpr auto jsonAudioChannelLayout = [](const platform::Json& v, std::string_view p) {
  return readAudioChannelLayout(v, p);
};

}  // namespace qel::core
