// A change asked of a running video encoder by a thread that does not own it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/video_encoder_config.hpp"

namespace qel::core {

struct EncoderUpdate {
  // Retarget the encoder, optionally with a new cap on the VBR average.
  struct Bitrate {
    std::int64_t bitrate = 0;  // bits per second
    std::optional<std::int64_t> averageCap;
    friend bool operator==(const Bitrate&, const Bitrate&) = default;
  };
  // Rebuild or reconfigure the encoder with this configuration.
  struct Configure {
    VideoEncoderConfig config;
    friend bool operator==(const Configure&, const Configure&) = default;
  };
  // Make the next encoded frame a keyframe.
  struct ForceKeyframe {
    friend bool operator==(const ForceKeyframe&, const ForceKeyframe&) = default;
  };

  std::variant<Bitrate, Configure, ForceKeyframe> value;

  static EncoderUpdate bitrate(std::int64_t bitrate, std::optional<std::int64_t> averageCap = std::nullopt) {
    return {Bitrate{bitrate, averageCap}};
  }
  static EncoderUpdate configure(const VideoEncoderConfig& config) { return {Configure{config}}; }
  static EncoderUpdate forceKeyframe() { return {ForceKeyframe{}}; }

  friend bool operator==(const EncoderUpdate&, const EncoderUpdate&) = default;
};

}  // namespace qel::core
