// Why an audio encoder could not do its work. Each kind carries what the
// caller needs to log or recover; the error has no user-facing sentence of
// its own, the encoder's callers phrase that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/audio_format.hpp"

namespace qel::core {

struct AudioEncodingError {
  enum class Kind : std::uint8_t {
    initializationFailed,  // `reason`
    encodingFailed,        // `reason`
    unsupportedFormat,     // `format`
    invalidSettings,       // `settings`
    bufferOverflow,
  };

  Kind kind = Kind::bufferOverflow;
  std::string reason{};
  std::optional<AudioFormat> format{};
  std::optional<AudioEncodingSettings> settings{};

  static AudioEncodingError initializationFailed(std::string reason) {
    return {Kind::initializationFailed, std::move(reason), std::nullopt, std::nullopt};
  }
  static AudioEncodingError encodingFailed(std::string reason) {
    return {Kind::encodingFailed, std::move(reason), std::nullopt, std::nullopt};
  }
  static AudioEncodingError unsupportedFormat(AudioFormat format) {
    return {Kind::unsupportedFormat, {}, format, std::nullopt};
  }
  static AudioEncodingError invalidSettings(AudioEncodingSettings settings) {
    return {Kind::invalidSettings, {}, std::nullopt, std::move(settings)};
  }
  static AudioEncodingError bufferOverflow() { return {}; }

  friend bool operator==(const AudioEncodingError&, const AudioEncodingError&) = default;
};

}  // namespace qel::core
