// The format of an audio stream on its way through an encoder, travelling as
// its 8-bit number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

enum class AudioFormat : std::uint8_t { pcm = 1, aac = 2, opus = 6 };

constexpr std::uint8_t rawValue(AudioFormat format) { return static_cast<std::uint8_t>(format); }

// No value for a number that names no format (0, 3-5, 7 and above).
constexpr std::optional<AudioFormat> audioFormatFromRaw(std::uint8_t raw) {
  switch (raw) {
    case 1: return AudioFormat::pcm;
    case 2: return AudioFormat::aac;
    case 6: return AudioFormat::opus;
    default: return std::nullopt;
  }
}

// A JSON number naming a format; any other number is dataCorrupted.
platform::JsonResult<AudioFormat> readAudioFormat(const platform::Json& value, std::string_view path = {});
inline constexpr auto jsonAudioFormat = [](const platform::Json& v, std::string_view p) {
  return readAudioFormat(v, p);
};

}  // namespace qel::core
