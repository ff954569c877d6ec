#include "core/audio_encoding_settings.hpp"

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
      {"format", rawValue(format)},
      {"channelLayout", rawValue(channelLayout)},
      {"sampleRate", sampleRate},
      {"bitrate", bitrate},
      {"quality", quality},
  };
}

JsonResult<AudioEncodingSettings> AudioEncodingSettings::fromJson(const Json& value, std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());

  auto format = platform::requiredJsonMember(value, path, "format", jsonAudioFormat);
  if (!format) return std::unexpected(format.error());
  auto layout = platform::requiredJsonMember(value, path, "channelLayout", jsonAudioChannelLayout);
  if (!layout) return std::unexpected(layout.error());
  auto sampleRate = platform::requiredJsonMember(value, path, "sampleRate", platform::jsonInteger<std::int64_t>);
  if (!sampleRate) return std::unexpected(sampleRate.error());
  auto bitrate = platform::requiredJsonMember(value, path, "bitrate", platform::jsonInteger<std::int64_t>);
  if (!bitrate) return std::unexpected(bitrate.error());
  auto quality = platform::requiredJsonMember(value, path, "quality", platform::jsonDouble);
  if (!quality) return std::unexpected(quality.error());

  return AudioEncodingSettings{*format, *layout, *sampleRate, *bitrate, *quality};
}

}  // namespace qel::core
