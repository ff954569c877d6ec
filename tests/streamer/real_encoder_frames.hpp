// What the video pipeline's tests with the real encoder share: the
// encoder configuration they start from, and telling an HEVC access unit
// from an H.264 one by its first NAL unit header.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/nal_unit.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::test_video_pipeline {

inline core::VideoEncoderConfig realConfig(core::VideoCodec codec, core::ChromaSubsampling chroma, core::BitDepth depth,
                                           std::int64_t width = 160, std::int64_t height = 90,
                                           std::int64_t bitrate = 1'000'000) {
  core::VideoEncoderConfig config;
  config.codec = codec;
  config.chromaSubsampling = chroma;
  config.bitDepth = depth;
  config.width = width;
  config.height = height;
  config.frameRate = 25;
  config.bitrate = bitrate;
  config.keyframeInterval = 120;
  config.maxPendingFrames = 3;
  return config;
}

// The first two header bytes of the first NAL unit of an Annex B access unit.
inline std::optional<std::pair<std::uint8_t, std::uint8_t>> firstUnitHeader(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return std::pair{bytes[i + 3], bytes[i + 4]};
  }
  return std::nullopt;
}

// An HEVC unit of layer 0, temporal layer 0, of a type the encoder writes
// first (a slice, or a parameter set or SEI); an H.264 unit never has this
// shape at the start of an access unit (its slice header begins with a set
// bit, its delimiter and parameter sets with other types).
inline bool startsLikeHEVC(const std::vector<std::uint8_t>& bytes) {
  const auto header = firstUnitHeader(bytes);
  if (!header || header->second != 0x01 || (header->first & 0x81) != 0) return false;
  const auto type = codecs::nalUnitType(header->first, codecs::NALCodec::hevc);
  return type <= 21 || (type >= 32 && type <= 40);
}

// An H.264 access unit that opens with its sequence parameter set, or with
// the delimiter before it.
inline bool startsWithH264ParameterSets(const std::vector<std::uint8_t>& bytes) {
  const auto header = firstUnitHeader(bytes);
  if (!header) return false;
  const auto type = codecs::nalUnitType(header->first, codecs::NALCodec::h264);
  return type == 7 || type == 9;
}

}  // namespace qel::test_video_pipeline
