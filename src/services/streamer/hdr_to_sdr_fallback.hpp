// The gate every configuration made for viewers passes: HDR is delivered
// only as 10-bit HEVC, so an HDR configuration in any other form is either
// mapped to BT.709 SDR, when the operator allows it, or refused.
//
// Thread note: a pure function.
#pragma once

#include <expected>

#include "codecs/encoder/vt_session_error.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::services {

// `config` unchanged when it is SDR or 10-bit HEVC; otherwise, when
// `allowed`, the same configuration with BT.709 primaries, transfer and
// matrix and no HDR metadata (codec, depth, chroma, range and bitrates
// kept); otherwise an invalid-configuration error.
std::expected<core::VideoEncoderConfig, codecs::VTSessionError> applyHDRToSDRFallback(
    const core::VideoEncoderConfig& config, bool allowed);

}  // namespace qel::services
