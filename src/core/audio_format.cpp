#include "core/audio_format.hpp"
#include "platform/data/json_object_reader.hpp"

#include <fmt/format.h>

namespace qel::core {

platform::JsonResult<AudioFormat> readAudioFormat(const platform::Json& value, std::string_view path) {
  auto raw = platform::readJsonInteger<std::uint8_t>(value, path);
  if (!raw) return std::unexpected(raw.error());
  if (auto format = audioFormatFromRaw(*raw)) return *format;
  return std::unexpected(platform::JsonError::dataCorrupted(
      path, fmt::format("Cannot initialize AudioFormat from invalid UInt8 value {}", *raw)));
}

}  // namespace qel::core
