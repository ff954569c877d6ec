// The chroma format and bit depth of an H.264 or HEVC sequence parameter
// set: all a hardware format needs, read strictly (any read past the end,
// value out of range or unexpected NAL type gives no value).
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel::codecs {

struct VideoFormatSPS {
  struct Format {
    int chromaFormatIdc = 1;
    int bitDepth = 8;
    friend bool operator==(const Format&, const Format&) = default;
  };

  // `sps` starts with its NAL header (no start code). The codec "h264"
  // reads by H.264 rules; any other text by HEVC rules.
  static std::optional<Format> parse(std::span<const std::uint8_t> sps, std::string_view codec);

  // The bytes after the NAL header without emulation-prevention bytes: a
  // 03 after two or more zero bytes is dropped (also at the very end).
  static std::vector<std::uint8_t> rbsp(std::span<const std::uint8_t> payload);
};

}  // namespace qel::codecs
