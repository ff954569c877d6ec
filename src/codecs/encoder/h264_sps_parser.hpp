// The H.264 SPS as the streamer's encoder checks it: profile, bit depth,
// chroma format and, from the VUI, the range and colour code points.
//
// Kept apart from detail::readH264SPS (h264_sps_reader.hpp) on purpose: that
// reader builds format descriptions and refuses an SPS it cannot fully
// trust, while this one reads only as far as the colour description and
// answers "absent" by its own rules (a reader that yields zeros past the
// end with a sticky failure flag, at most 30 leading zeros in an
// Exp-Golomb code, at most 255 reference-frame offsets). The encoder's
// verdicts depend on exactly these rules, so the two must not be merged.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qel::codecs {

struct H264SPSObservation {
  std::int64_t profileIdc = 0;
  std::int64_t bitDepth = 8;  // luma, equal to chroma
  std::int64_t chromaFormatIdc = 1;
  std::optional<bool> fullRange;          // with video signal type information only
  std::optional<std::uint8_t> primaries;  // with a colour description only
  std::optional<std::uint8_t> transfer;
  std::optional<std::uint8_t> matrix;
  friend bool operator==(const H264SPSObservation&, const H264SPSObservation&) = default;
};

// One SPS NAL unit, its header byte included, no start code or length.
// Absent when the data runs out, the luma and chroma depths differ, a code
// has too many leading zeros or the reference-frame cycle exceeds 255.
std::optional<H264SPSObservation> parseH264SPS(std::span<const std::uint8_t> unit);

}  // namespace qel::codecs
