// What an audio encoder is opened with.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/audio_channel_layout.hpp"
#include "core/audio_format.hpp"
#include "platform/data/json.hpp"

namespace qel::core {

struct AudioEncodingSettings {
  AudioFormat format = AudioFormat::aac;
  AudioChannelLayout channelLayout = AudioChannelLayout::stereo;
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t bitrate = 0;     // bits per second
  double quality = 0;

  friend bool operator==(const AudioEncodingSettings&, const AudioEncodingSettings&) = default;

  // A JSON object with all five members; format and layout as their numbers.
  // Fails when `quality` is not finite, which JSON cannot carry (writing it
  // would give null, a text that no longer reads back).
  platform::JsonResult<platform::Json> toJson() const;
  // All five members required; other members ignored.
  static platform::JsonResult<AudioEncodingSettings> fromJson(const platform::Json& value, std::string_view path = {});
};

}  // namespace qel::core
