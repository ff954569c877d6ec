// The format descriptions the decoder opens H.264 and HEVC sessions with:
// the platform's description of the parameter sets plus the bit depth and
// "QELChromaFormatIdc" (the decoder's output format follows them), and for
// HEVC the range, colour and chroma siting of the SPS's VUI.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <optional>
#include <span>

#include "codecs/hevc_sps_parser.hpp"
#include "codecs/nal_unit.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs::NALUParser {

// BitsPerComponent, "QELChromaFormatIdc", and what the VUI maps to (code
// points without a mapping leave their key out; the others fall back to
// the BT.709 texts).
platform::FormatDescriptionExtensions formatDescriptionExtensions(const HEVCSPSInfo& info);

// A description from the first unit of each parameter-set type among
// `parameterSets`; no value when one is missing or the sets are refused.
// An HEVC SPS that does not parse only costs the extensions; an H.264 SPS
// the format reader cannot read leaves the platform's description as made.
std::optional<platform::VideoFormatDescription> createFormatDescription(std::span<const NALUnit> parameterSets,
                                                                        NALCodec codec);

}  // namespace qel::codecs::NALUParser
