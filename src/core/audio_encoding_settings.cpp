#include "core/audio_encoding_settings.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cmath>

namespace qel::core {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

JsonResult<Json> AudioEncodingSettings::toJson() const {
  if (!std::isfinite(quality)) {
    return std::unexpected(JsonError::dataCorrupted("quality", "A number that is not finite cannot be written"));
  }
  return Json{
      {"format", rawValue(format)}, {"channelLayout", rawValue(channelLayout)},
      {"sampleRate", sampleRate},   {"bitrate", bitrate},
      {"quality", quality},
  };
}

JsonResult<AudioEncodingSettings> AudioEncodingSettings::fromJson(const Json& value, std::string_view path) {
  AudioEncodingSettings settings;
  platform::JsonObjectReader reader(value, path);
  reader.required("format", jsonAudioFormat, settings.format);
  reader.required("channelLayout", jsonAudioChannelLayout, settings.channelLayout);
  reader.required("sampleRate", platform::jsonInteger<std::int64_t>, settings.sampleRate);
  reader.required("bitrate", platform::jsonInteger<std::int64_t>, settings.bitrate);
  reader.required("quality", platform::jsonDouble, settings.quality);
  return reader.finish(settings);
}

}  // namespace qel::core
