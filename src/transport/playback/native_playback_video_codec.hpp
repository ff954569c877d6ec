// The video codec the player expects: the one the stream description names
// or, when it names none, the one the last recognised keyframe showed.
//
// Recognising a codec in a keyframe is the codec layer's NAL unit parser;
// the player passes it in as a KeyframeCodecDetector.
//
// Thread note: a plain value; its owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "codecs/decoder_codec.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::transport {

// The codec an access unit's NAL units show (H.264 or HEVC), or nothing.
using KeyframeCodecDetector = std::function<std::optional<codecs::DecoderCodec>(std::span<const std::uint8_t>)>;

// The decoder's codec for a stream description's.
codecs::DecoderCodec decoderCodec(SMVideoCodec codec);

struct NativePlaybackVideoCodec {
  // The apostrophe is U+2019.
  static constexpr std::string_view unsupportedAV1Message =
      "This device can\u2019t decode this AV1 stream. Set the source to HEVC or H.264.";

  std::optional<codecs::DecoderCodec> advertised;
  std::optional<codecs::DecoderCodec> inferred;

  // The advertised codec when there is one; otherwise a keyframe (when
  // given) may replace the inferred one with H.264 or HEVC, never AV1; a
  // keyframe that shows nothing leaves it. Absent until something is known.
  std::optional<codecs::DecoderCodec> resolve(std::optional<std::span<const std::uint8_t>> keyframe,
                                              const KeyframeCodecDetector& detectCodec);

  friend bool operator==(const NativePlaybackVideoCodec&, const NativePlaybackVideoCodec&) = default;
};

}  // namespace qel::transport
