// The words the video decoder shares with its callers: which codec a unit is
// in, how a decoder is configured, what one frame handed to it carries, what
// it reports about its running session, and DecodingError, the one error of
// every decoding failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_bytes.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"

namespace qel::codecs {

enum class DecoderCodec : std::uint8_t { h264, hevc, av1 };

// "h264", "hevc", "av1": the codec's name in every message that names one.
std::string_view toWire(DecoderCodec codec);
// Exactly those three texts, case-sensitive; no value for any other.
std::optional<DecoderCodec> decoderCodecFromWire(std::string_view text);

class DecoderPictureMemory;

struct DecoderConfig {
  bool enableFrameInterpolation = true;  // carried along; no decoding step reads it
  // The decoder resets itself when its consecutive failed outputs exceed this.
  std::uint64_t maxConsecutiveErrorsBeforeReset = 30;
  // Non-keyframes held while no session exists.
  std::int64_t maxPendingNonKeyframes = 60;
  // Picture memory the decoder's sessions draw from, shared with the other
  // decoders of one playback session; none: each session pools its own.
  std::shared_ptr<DecoderPictureMemory> pictureMemory = nullptr;

  // Equal when they decode alike: the picture memory says where pictures
  // live, not how they are decoded.
  friend bool operator==(const DecoderConfig& a, const DecoderConfig& b) {
    return a.enableFrameInterpolation == b.enableFrameInterpolation &&
           a.maxConsecutiveErrorsBeforeReset == b.maxConsecutiveErrorsBeforeReset &&
           a.maxPendingNonKeyframes == b.maxPendingNonKeyframes;
  }
};

// One access unit (H.264, HEVC: Annex B or 4-byte length-prefixed NAL
// units) or temporal unit (AV1: OBUs) handed to the decoder.
struct DecoderInputFrame {
  core::SharedBytes data;
  bool isKeyframe = false;
  DecoderCodec codec = DecoderCodec::h264;
  platform::MediaTime timestamp;  // presentation and decode time of the sample
  std::uint64_t frameNumber = 0;  // the caller's number, echoed in every error about the frame
};

struct VideoDecoderRuntimeDiagnostics {
  DecoderCodec codec = DecoderCodec::h264;
  std::int64_t width = 0;   // coded width of the session's format description
  std::int64_t height = 0;  // coded height
  platform::FourCharCode outputPixelFormat = 0;
  std::optional<bool> hardwareAcceleration;  // no value: the session does not say

  friend bool operator==(const VideoDecoderRuntimeDiagnostics&, const VideoDecoderRuntimeDiagnostics&) = default;
};

struct DecodingError {
  enum class Kind : std::uint8_t {
    sessionCreationFailed,               // reason
    decompressionSessionCreationFailed,  // status
    unsupportedCodec,                    // reason: the codec's name
    waitingForKeyframe,                  // queuedFrames
    decodeFailed,                        // frameNumber, reason
    noFrameForInterpolation,             // nothing
  };

  Kind kind = Kind::sessionCreationFailed;
  std::string reason;
  std::int32_t status = 0;
  std::int64_t queuedFrames = 0;
  std::uint64_t frameNumber = 0;

  static DecodingError sessionCreationFailed(std::string reason);
  static DecodingError decompressionSessionCreationFailed(std::int32_t status);
  static DecodingError unsupportedCodec(std::string codecName);
  static DecodingError waitingForKeyframe(std::int64_t queuedFrames);
  static DecodingError decodeFailed(std::uint64_t frameNumber, std::string reason);
  static DecodingError noFrameForInterpolation();

  // The user text: "Decode failed frame 12: Decode timeout" and so on.
  std::string description() const;

  friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

// Whether AV1 decodes on this machine's accelerated path: libavcodec with
// libdav1d counts as such. Computed once per process, on first use, safely
// against concurrent first use; it never changes afterwards.
bool isHardwareAV1DecodeSupported();

}  // namespace qel::codecs
