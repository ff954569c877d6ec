// What a sending session publishes about its stream, and when: the audio
// block of the stream description, the colour block with the HDR metadata
// prepared from the source, the encoder's confirmations of a configuration
// (with the reason it was queued for, reported once), and the periodic
// comparison of what runs with what was last published.
//
// The session orchestrator keeps these values under its lifecycle lock and
// calls its application callbacks with what they return, outside the lock.
//
// Thread note: plain functions and values; their owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "color/captured_hdr_metadata.hpp"
#include "core/session_profile.hpp"
#include "core/stream_metadata.hpp"
#include "core/video_encoder_config.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::services {

class AudioPipeline;

// The prepared metadata when it was prepared for `contract`, else none: a
// picture prepared under another signal says nothing about this one.
std::optional<color::CapturedHDRMetadata> matchingPreparedHDR(const std::optional<color::CapturedHDRMetadata>& prepared,
                                                              const core::VideoColorContract& contract);

// The colour block published for `config`: its contract with its own HDR
// metadata, or else the matching prepared metadata's.
transport::ColorConfig streamColorConfig(const core::VideoEncoderConfig& config,
                                         const std::optional<color::CapturedHDRMetadata>& matchingHDR);

// A configuration queued with the reason it was queued for, waiting for
// the encoder to confirm it.
struct PendingConfigurationReason {
  core::VideoEncoderConfig config;
  std::optional<std::string> reason;
  friend bool operator==(const PendingConfigurationReason&, const PendingConfigurationReason&) = default;
};

inline constexpr std::string_view kEncoderRateAppliedReason = "Encoder rate applied and output verified";

// What one confirmation of the encoder reports.
struct ConfigurationConfirmation {
  // The pending reason, when the confirmed configuration is the pending one.
  std::optional<std::string> reason;
  // The confirmed bitrate differs from the one confirmed before.
  bool bitrateChanged = false;
  friend bool operator==(const ConfigurationConfirmation&, const ConfigurationConfirmation&) = default;
};

// Takes the pending reason when `applied` equals its configuration in
// every field (clearing it, so it is reported once) and records the
// confirmed bitrate. The caller holds the lifecycle lock.
ConfigurationConfirmation confirmAppliedConfiguration(std::optional<PendingConfigurationReason>& pending,
                                                      std::optional<std::int64_t>& lastObservedBitrateBps,
                                                      const core::VideoEncoderConfig& applied);

// The metadata task's memory of what it last published.
class StreamMetadataPublication {
 public:
  // Whether to publish now: there is a confirmed configuration and the
  // video part (the configuration, or with it unchanged the HDR metadata)
  // or the audio block differs from the last publication. When it
  // publishes, the values are remembered as published; otherwise the
  // memory stays as it was.
  bool observe(const std::optional<core::VideoEncoderConfig>& config, const core::StreamMetadata::AudioMetadata& audio,
               const std::optional<color::CapturedHDRMetadata>& hdr);

 private:
  std::optional<core::VideoEncoderConfig> config_;
  std::optional<core::StreamMetadata::AudioMetadata> audio_;
  std::optional<color::CapturedHDRMetadata> hdr_;
};

// The audio block of a running audio pipeline: the codec's text, rate,
// layout and codec configuration of its stream description (16 channels
// for an 8-channel Opus programme with its extension stem bank) at
// `bitrateBps`.
core::StreamMetadata::AudioMetadata audioMetadata(const transport::AudioConfig& config, std::int64_t bitrateBps);
// The audio block from a profile's defaults, without a layout or codec
// configuration: what a session without an audio pipeline describes.
core::StreamMetadata::AudioMetadata audioMetadata(const core::AudioProfile& profile);
// The session's audio block now: the pipeline's (at the bitrate its run
// uses, or its own settings' without a run), or the profile's without one.
core::StreamMetadata::AudioMetadata currentAudioMetadata(const AudioPipeline* pipeline,
                                                         const core::AudioProfile& profile);

}  // namespace qel::services
