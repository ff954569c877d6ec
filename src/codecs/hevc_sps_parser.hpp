// The HEVC sequence parameter set as the format-description builder and the
// sender's encoder read it: profile, bit depths, chroma format, and from the
// VUI the range, colour code points and chroma siting.
//
// Counts read from the stream are held to H.265's ranges (at most 64
// short-term reference picture sets of at most 16 pictures, POC deltas
// below 2^15, at most 32 long-term pictures, POC lsb of at most 16 bits),
// so a hostile SPS can neither loop for long, nor allocate much, nor push
// the bit offset anywhere near overflow; outside them the parse gives
// nothing. Running out of data does not fail it: missing bits read as 0.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/bitstream_reader.hpp"

namespace qel::codecs::NALUParser {

struct ChromaLocation {
  std::uint32_t topField = 0;
  std::uint32_t bottomField = 0;
  friend bool operator==(const ChromaLocation&, const ChromaLocation&) = default;
};

struct HEVCSPSInfo {
  std::uint8_t profileIdc = 0;       // general_profile_idc
  std::int64_t bitDepthLuma = 8;     // bit_depth_luma_minus8 + 8
  std::int64_t bitDepthChroma = 8;   // bit_depth_chroma_minus8 + 8
  std::int64_t chromaFormatIdc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  // From the VUI, as coded (H.273 code points, not checked against the
  // defined ones); absent without VUI or when their flags are clear.
  std::optional<bool> fullRangeVideo;
  std::optional<std::uint8_t> colourPrimaries;
  std::optional<std::uint8_t> transferCharacteristics;
  std::optional<std::uint8_t> matrixCoefficients;
  std::optional<ChromaLocation> chromaLocation;

  friend bool operator==(const HEVCSPSInfo&, const HEVCSPSInfo&) = default;
};

// An SPS NAL unit with its 2-byte header, no start code; no value for a
// unit under 5 bytes, counts outside H.265's ranges or a reference picture
// set that claims more pictures than half the bits left.
std::optional<HEVCSPSInfo> parseHEVCSPS(std::span<const std::uint8_t> unit);

// st_ref_pic_set(): the set's POC deltas (negatives nearest first, then
// positives), or no value. `previous` is the set before (ignored for the first).
std::optional<std::vector<std::int32_t>> readShortTermRefPicSet(BitstreamReader& reader, bool isFirst,
                                                                const std::vector<std::int32_t>& previous);

// scaling_list_data(), every value discarded.
void skipScalingListData(BitstreamReader& reader);

}  // namespace qel::codecs::NALUParser

namespace qel::codecs::detail {

// Everything one walk of an HEVC SPS finds, for the format-description
// builders that also need the picture size.
struct HEVCSPSWalk {
  NALUParser::HEVCSPSInfo info;
  std::uint32_t maxSubLayersMinus1 = 0;
  bool temporalIdNesting = false;
  bool separateColourPlane = false;
  std::uint32_t picWidth = 0;
  std::uint32_t picHeight = 0;
  // conf_win_left, right, top and bottom offsets (chroma units), 0 without window.
  std::uint32_t confWindow[4] = {0, 0, 0, 0};
  // Whether every bit up to the bit depths, and up to the chroma location,
  // was in the data rather than read as a missing 0.
  bool sizeInData = false;
  bool vuiInData = false;
  // False when a count after the size lay outside H.265's ranges: the walk
  // stopped there, and parseHEVCSPS gives nothing.
  bool complete = true;
};

// No value only for a unit under 5 bytes.
std::optional<HEVCSPSWalk> walkHEVCSPS(std::span<const std::uint8_t> unit);

}  // namespace qel::codecs::detail
