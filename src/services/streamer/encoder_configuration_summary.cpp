/*
 * Derives log text and stream metadata from an encoder configuration, without keeping state. The
 * peak bitrate and the full description both come from fromEncoderConfig, so the two agree for the
 * same configuration.
 */
#include "services/streamer/encoder_configuration_summary.hpp"

#include <cstdio>

#include "core/codec_vocabulary.hpp"
#include "core/encoder_settings.hpp"

namespace qel::services {

std::string encoderConfigurationSummary(const core::VideoEncoderConfig& config) {
  // printf's own rounding of the frame rate and megabits, as status texts
  // elsewhere in the sender print them.
  char numbers[96];
  // The bitrate is in bits per second: 45,000,000 divided by 1,000,000 prints as 45.0Mbps, and a
  // rate of 30000/1001 as 29.97fps. Text beyond the buffer would be cut off, not written past its
  // end.
  std::snprintf(numbers, sizeof numbers, "%.2ffps %.1fMbps", config.frameRate,
                static_cast<double>(config.bitrate) / 1'000'000.0);
  return std::string(platform::toWire(config.codec)) + " " + std::to_string(config.width) + "x" +
         std::to_string(config.height) + " " + std::to_string(core::rawValue(config.bitDepth)) + "-bit " +
         std::string(platform::toWire(config.chromaSubsampling)) + " @ " + numbers + " " +
         std::string(platform::toWire(config.rateControl)) + " pending=" + std::to_string(config.maxPendingFrames) +
         " delay=" + std::to_string(core::maxFrameDelayCount(config.behaviorMode));
}

std::optional<std::int64_t> metadataMaxBitrate(const core::VideoEncoderConfig& config) {
  // Empty when the conversion sets no peak.
  return core::StreamMetadata::VideoMetadata::fromEncoderConfig(config).maxBitrate;
}

core::StreamMetadata makeStreamMetadata(const core::VideoEncoderConfig& config,
                                        const core::StreamMetadata::AudioMetadata& audio) {
  return {core::StreamMetadata::VideoMetadata::fromEncoderConfig(config), audio};
}

}  // namespace qel::services
