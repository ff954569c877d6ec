// What the session says about an encoder configuration whenever it changes:
// one line for logs and status text, and the in-process stream description
// handed to the metadata observers. Both are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/stream_metadata.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::services {

// "hevc 1920x1080 10-bit 4:2:2 @ 29.97fps 45.0Mbps vbr pending=2 delay=2":
// codec, size, bit depth, chroma, frame rate, bitrate in megabits, rate
// control, pending frames and the behaviour mode's frame delay.
std::string encoderConfigurationSummary(const core::VideoEncoderConfig& config);

// The peak bitrate a configuration allows: the burst multiplier times the
// data-rate limit bitrate, rounded; none under CRF, which has no limit.
std::optional<std::int64_t> metadataMaxBitrate(const core::VideoEncoderConfig& config);

// The description of what an encoder running `config` produces, with the
// given audio block. The session's own form, which falls back to the audio
// it is currently encoding, is built on this.
core::StreamMetadata makeStreamMetadata(const core::VideoEncoderConfig& config,
                                        const core::StreamMetadata::AudioMetadata& audio);

}  // namespace qel::services
