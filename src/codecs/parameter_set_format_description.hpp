// Format descriptions made from H.264 and HEVC parameter sets, as a
// platform media framework makes them: the sequence parameter set gives the
// picture size (conformance window or frame cropping applied) and, from
// its VUI, range, colour code points and chroma siting; the sets
// themselves go into the configuration record ("avcC", "hvcC"), where
// VideoFormatDescription reads them back.
//
// These live with the parsers rather than beside VideoFormatDescription
// because they need the codecs' bitstream syntax.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/media/video_format_description.hpp"

namespace qel::codecs {

using ParameterSetList = std::span<const std::span<const std::uint8_t>>;

// SPS and PPS units (NAL header first, no start code); the first SPS sets
// the size. invalidParameterSets when an SPS or PPS is missing, a unit is
// empty or of another type, or the SPS does not read up to its cropping.
// invalidParameter for a NAL unit header length other than 1, 2 or 4.
std::expected<platform::VideoFormatDescription, platform::FormatDescriptionError>
videoFormatDescriptionFromH264ParameterSets(ParameterSetList parameterSets, int nalUnitHeaderLength);

// VPS, SPS and PPS units; `extensions` are laid over what the SPS gives.
std::expected<platform::VideoFormatDescription, platform::FormatDescriptionError>
videoFormatDescriptionFromHEVCParameterSets(ParameterSetList parameterSets, int nalUnitHeaderLength,
                                            const platform::FormatDescriptionExtensions& extensions = {});

}  // namespace qel::codecs
