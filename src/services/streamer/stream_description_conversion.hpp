// What the stream sender publishes, made from what a sending session
// reports: the wire video block from the session's in-process summary and
// its colour block, and the colour side-channel message from that block.
//
// The session's summary keeps its codec and chroma as free text and its
// frame rate as a double; the wire wants enumerations and a fraction, so a
// summary that names something the wire cannot carry is refused with a
// text rather than published wrong.
//
// Thread note: pure functions over values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "color/color_metadata_message.hpp"
#include "core/stream_metadata.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::services {

// The fraction a frame rate travels as: whole rates over 1, the NTSC rates
// (within 0.001 of n × 1000/1001) over 1001, anything else in thousandths,
// reduced. Nothing for a rate that is not finite, not positive or above
// 1,000,000.
std::optional<std::pair<std::int64_t, std::int64_t>> frameRateFraction(double frameRate);

// The wire video block of `video` with `block` as its colour block. Fails
// with a text for a codec, chroma or frame rate the wire cannot carry, and
// for a bit depth other than 8 or 10.
std::expected<transport::VideoConfig, std::string> wireVideoConfig(const core::StreamMetadata::VideoMetadata& video,
                                                                   const transport::ColorConfig& block);

// The colour message a receiver plays the block by: the block's colour
// configuration with its contract, its white point and its HDR metadata
// (light levels, the mastering luminances when both are present and form a
// range the SEI codes carry, the mastering primaries). HDR metadata stays
// only with an HDR signal, as the configuration itself rules.
color::ColorMetadataMessage colorMetadataMessage(const transport::ColorConfig& block);

}  // namespace qel::services
