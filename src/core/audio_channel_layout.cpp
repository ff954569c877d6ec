#include "core/audio_channel_layout.hpp"
#include "platform/data/json_object_reader.hpp"

#include <fmt/format.h>

namespace qel::core {

platform::JsonResult<AudioChannelLayout> readAudioChannelLayout(const platform::Json& value, std::string_view path) {
  auto raw = platform::readJsonInteger<std::uint8_t>(value, path);
  if (!raw) return std::unexpected(raw.error());
  if (auto layout = audioChannelLayoutFromRaw(*raw)) return *layout;
  return std::unexpected(platform::JsonError::dataCorrupted(
      path, fmt::format("Cannot initialize AudioChannelLayout from invalid UInt8 value {}", *raw)));
}

}  // namespace qel::core
