/*
 * Decides what a sending session reports about its stream by comparing new values with remembered
 * ones. confirmAppliedConfiguration matches an encoder confirmation with the queued reason, in
 * state the caller passes by reference, while StreamMetadataPublication keeps the last accepted
 * set itself. streamColorConfig does not compare signals, so its HDR argument has to come through
 * matchingPreparedHDR first.
 */
#include "services/streamer/stream_metadata_publication.hpp"

#include "platform/data/wire_enum.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::services {
namespace {

// Two absent values are equal, and one present against one absent is a difference. Otherwise
// signal, info and source format decide.
bool sameHDR(const std::optional<color::CapturedHDRMetadata>& a, const std::optional<color::CapturedHDRMetadata>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->signal == b->signal && a->info == b->info && a->sourceFormat == b->sourceFormat);
}

}  // namespace

std::optional<color::CapturedHDRMetadata> matchingPreparedHDR(const std::optional<color::CapturedHDRMetadata>& prepared,
                                                              const core::VideoColorContract& contract) {
  if (prepared && prepared->signal == contract) return prepared;
  return std::nullopt;
}

transport::ColorConfig streamColorConfig(const core::VideoEncoderConfig& config,
                                         const std::optional<color::CapturedHDRMetadata>& matchingHDR) {
  std::optional<color::HDRInfo> fallback;
  if (matchingHDR) fallback = matchingHDR->info;
  return transport::ColorConfig::fromContract(config.colorContract(), config.hdrMetadata, fallback);
}

ConfigurationConfirmation confirmAppliedConfiguration(std::optional<PendingConfigurationReason>& pending,
                                                      std::optional<std::int64_t>& lastObservedBitrateBps,
                                                      const core::VideoEncoderConfig& applied) {
  ConfigurationConfirmation confirmation;
  // A confirmation of any other configuration leaves the pending reason in place, to be reported
  // when its own configuration is confirmed.
  if (pending && pending->config == applied) {
    confirmation.reason = std::move(pending->reason);
    pending.reset();
  }
  // The first confirmation counts as a change because nothing was observed before it. This has to
  // be worked out before the next line overwrites the old bitrate.
  confirmation.bitrateChanged = !(lastObservedBitrateBps && *lastObservedBitrateBps == applied.bitrate);
  lastObservedBitrateBps = applied.bitrate;
  return confirmation;
}

bool StreamMetadataPublication::observe(const std::optional<core::VideoEncoderConfig>& config,
                                        const core::StreamMetadata::AudioMetadata& audio,
                                        const std::optional<color::CapturedHDRMetadata>& hdr) {
  // Nothing is remembered until a configuration is confirmed, so audio seen earlier still counts
  // as new when one arrives.
  if (!config) return false;
  const bool videoChanged = config_ != config || !sameHDR(hdr_, hdr);
  const bool audioChanged = audio_ != audio;
  if (!videoChanged && !audioChanged) return false;
  // All three are stored even when only one differed, so the next call compares against a complete
  // set. A change yields true once: a caller that gets true and does not publish is not told again
  // until something else changes.
  config_ = config;
  audio_ = audio;
  hdr_ = hdr;
  return true;
}

core::StreamMetadata::AudioMetadata audioMetadata(const transport::AudioConfig& config, std::int64_t bitrateBps) {
  return {.codec = std::string(platform::toWire(config.codec)),
          .sampleRate = config.sampleRate,
          .channelCount = config.effectiveChannelCount(),
          .channelLayout = config.channelLayout,
          .bitrate = bitrateBps,
          .aacAudioSpecificConfigBase64 = config.aacAudioSpecificConfigBase64,
          .opusHeadBase64 = config.opusHeadBase64};
}

core::StreamMetadata::AudioMetadata audioMetadata(const core::AudioProfile& profile) {
  return {.codec = std::string(platform::toWire(profile.defaultCodec)),
          .sampleRate = profile.sampleRate,
          .channelCount = profile.defaultChannels,
          .channelLayout = std::nullopt,
          .bitrate = profile.bitrate,
          .aacAudioSpecificConfigBase64 = std::nullopt,
          .opusHeadBase64 = std::nullopt};
}

core::StreamMetadata::AudioMetadata currentAudioMetadata(const AudioPipeline* pipeline,
                                                         const core::AudioProfile& profile) {
  // No pipeline is an ordinary case, described from the profile. With a pipeline the profile plays
  // no part, not even for the bitrate.
  if (!pipeline) return audioMetadata(profile);
  return audioMetadata(pipeline->audioConfig(), pipeline->effectiveSettings().bitrate);
}

}  // namespace qel::services
