/*
 * Turns audio formats and encoder errors into short text for log lines; an error that carries a
 * format is written with that format's name.
 */
#include "services/streamer/audio_encoding_error_text.hpp"

#include <fmt/format.h>

namespace qel::services {
const char* audioFormatName(core::AudioFormat format) {
  switch (format) {
    case core::AudioFormat::pcm: return "pcm";
    case core::AudioFormat::aac: return "aac";
    case core::AudioFormat::opus: return "opus";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}

std::string audioEncodingErrorText(const core::AudioEncodingError& error) {
  using Kind = core::AudioEncodingError::Kind;
  switch (error.kind) {
    case Kind::initializationFailed: return fmt::format("initializationFailed(\"{}\")", error.reason);
    case Kind::encodingFailed: return fmt::format("encodingFailed(\"{}\")", error.reason);
    case Kind::unsupportedFormat:
      // An error without a format prints as unsupportedFormat(?), one with Opus as
      // unsupportedFormat(opus).
      return fmt::format("unsupportedFormat({})", error.format ? audioFormatName(*error.format) : "?");
    case Kind::invalidSettings: return "invalidSettings";
    case Kind::bufferOverflow: return "bufferOverflow";
  }
  return "?";
}

}  // namespace qel::services
