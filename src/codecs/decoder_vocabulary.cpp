/*
 * Gives codecs and decoding errors their text. Each factory fills just the fields its error kind
 * uses, and description() picks the same fields by kind, so a change to one side needs the other
 * changed too. Codec names are defined once, in toWire, and parsing compares against them.
 */
#include "codecs/decoder_vocabulary.hpp"

#include <fmt/format.h>

#include "codecs/hardware_decode_support.hpp"

namespace qel::codecs {

std::string_view toWire(DecoderCodec codec) {
  switch (codec) {
    case DecoderCodec::h264: return "h264";
    case DecoderCodec::hevc: return "hevc";
    case DecoderCodec::av1: return "av1";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "h264";
}

std::optional<DecoderCodec> decoderCodecFromWire(std::string_view text) {
  // A codec missing from this list cannot be parsed, even if toWire names it.
  for (const auto codec : {DecoderCodec::h264, DecoderCodec::hevc, DecoderCodec::av1}) {
    if (toWire(codec) == text) return codec;
  }
  return std::nullopt;
}

DecodingError DecodingError::sessionCreationFailed(std::string reason) {
  // The kind stays at its default, which is already sessionCreationFailed.
  DecodingError error;
  error.reason = std::move(reason);
  return error;
}

DecodingError DecodingError::decompressionSessionCreationFailed(std::int32_t status) {
  DecodingError error;
  error.kind = Kind::decompressionSessionCreationFailed;
  error.status = status;
  return error;
}

DecodingError DecodingError::unsupportedCodec(std::string codecName) {
  DecodingError error;
  error.kind = Kind::unsupportedCodec;
  // The codec's name travels in the reason field.
  error.reason = std::move(codecName);
  return error;
}

DecodingError DecodingError::waitingForKeyframe(std::int64_t queuedFrames) {
  DecodingError error;
  error.kind = Kind::waitingForKeyframe;
  error.queuedFrames = queuedFrames;
  return error;
}

DecodingError DecodingError::decodeFailed(std::uint64_t frameNumber, std::string reason) {
  DecodingError error;
  error.kind = Kind::decodeFailed;
  error.reason = std::move(reason);
  error.frameNumber = frameNumber;
  return error;
}

// Nothing but the kind is set, so any two of these errors compare equal.
DecodingError DecodingError::noFrameForInterpolation() {
  DecodingError error;
  error.kind = Kind::noFrameForInterpolation;
  return error;
}

std::string DecodingError::description() const {
  switch (kind) {
    case Kind::sessionCreationFailed: return "Session creation failed: " + reason;
    case Kind::decompressionSessionCreationFailed:
      return fmt::format("VTDecompressionSessionCreate failed: {}", status);
    case Kind::unsupportedCodec: return "Unsupported codec: " + reason;
    // With 5 frames queued this reads "Waiting for keyframe (queued: 5)".
    case Kind::waitingForKeyframe: return fmt::format("Waiting for keyframe (queued: {})", queuedFrames);
    case Kind::decodeFailed: return fmt::format("Decode failed frame {}: {}", frameNumber, reason);
    case Kind::noFrameForInterpolation: return "No previous frame for interpolation";
  }
  // A kind outside the enumeration gives an empty text.
  return {};
}

bool isHardwareAV1DecodeSupported() {
  static const bool supported = isHardwareDecodeSupported(platform::fourCC("av01"));
  return supported;
}

}  // namespace qel::codecs
