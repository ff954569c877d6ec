/*
 * Maps the description's codec to the decoder's and settles which codec playback expects,
 * remembering what earlier keyframes showed.
 */
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::transport {

codecs::DecoderCodec decoderCodec(SMVideoCodec codec) {
  switch (codec) {
    case SMVideoCodec::h264: return codecs::DecoderCodec::h264;
    case SMVideoCodec::h265: return codecs::DecoderCodec::hevc;
    case SMVideoCodec::av1: return codecs::DecoderCodec::av1;
  }
  // A value the switch does not name is treated as H.264.
  return codecs::DecoderCodec::h264;
}

std::optional<codecs::DecoderCodec> NativePlaybackVideoCodec::resolve(
    std::optional<std::span<const std::uint8_t>> keyframe, const KeyframeCodecDetector& detectCodec) {
  // Returns before detection, so the inferred codec stays untouched.
  if (advertised) return advertised;
  if (keyframe && detectCodec) {
    const auto detected = detectCodec(*keyframe);
    if (detected == codecs::DecoderCodec::h264 || detected == codecs::DecoderCodec::hevc) inferred = detected;
  }
  return inferred;
}

}  // namespace qel::transport
