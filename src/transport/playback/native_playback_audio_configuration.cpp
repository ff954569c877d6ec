/*
 * Reduces a stream's audio description to the values that matter for its codec, so that equality
 * compares only those. decoderFor works out the PCM width and hands everything to the constructor,
 * which drops the extras of other codecs. The base64 text is stored as given and decoded at each
 * accessor call.
 */
#include "transport/playback/native_playback_audio_configuration.hpp"

#include <utility>

#include "platform/data/base64.hpp"

namespace qel::transport {

namespace {

std::optional<std::vector<std::uint8_t>> decoded(const std::optional<std::string>& base64) {
  if (!base64) return std::nullopt;
  return platform::base64Decode(*base64);
}

}  // namespace

// Width and format must agree: 16 bits with "f32le" fails the first test on the format and the
// second on the width, giving 0.
std::int64_t nativePCMBitsPerSample(const AudioConfig& audio) {
  const auto& format = audio.sampleFormat;
  if (audio.bitsPerSample == 16 && (!format || *format == "s16le")) return 16;
  if (audio.bitsPerSample == 32 && (!format || *format == "f32le")) return 32;
  return 0;
}

NativePlaybackAudioConfiguration::NativePlaybackAudioConfiguration(
    SMAudioCodec codec, std::int64_t sampleRate, std::int64_t channelCount,
    std::optional<std::string> aacAudioSpecificConfigBase64, std::optional<std::string> opusHeadBase64,
    std::optional<std::string> channelLayout, std::optional<std::int64_t> pcmBitsPerSample,
    std::optional<std::string> opusExtensionHeadBase64)
    : codec(codec), sampleRate(sampleRate), channelCount(channelCount), channelLayout(std::move(channelLayout)) {
  // The parameters hide the fields of the same name, hence `this->`. An extra that is not taken
  // over stays empty, so a stray value for another codec cannot make two signatures differ.
  if (codec == SMAudioCodec::aac) this->aacAudioSpecificConfigBase64 = std::move(aacAudioSpecificConfigBase64);
  if (codec == SMAudioCodec::opus) {
    this->opusHeadBase64 = std::move(opusHeadBase64);
    if (channelCount == 8) this->opusExtensionHeadBase64 = std::move(opusExtensionHeadBase64);
  }
  if (codec == SMAudioCodec::pcm) this->pcmBitsPerSample = pcmBitsPerSample;
}

NativePlaybackAudioConfiguration NativePlaybackAudioConfiguration::decoderFor(const AudioConfig& audio,
                                                                              bool includesChannelLayout) {
  // An unplayable PCM width is kept as 0 rather than left absent, because disablesPlayback() looks
  // only at a width that is present.
  return NativePlaybackAudioConfiguration(
      audio.codec, audio.sampleRate, audio.channelCount, audio.aacAudioSpecificConfigBase64, audio.opusHeadBase64,
      includesChannelLayout ? audio.channelLayout : std::nullopt,
      audio.codec == SMAudioCodec::pcm ? std::optional(nativePCMBitsPerSample(audio)) : std::nullopt,
      audio.opusExtensionHeadBase64);
}

bool NativePlaybackAudioConfiguration::disablesPlayback() const {
  if (codec == SMAudioCodec::none || sampleRate < 1 || channelCount < 1) return true;
  // Without a width this is false, as for AAC and Opus. 24-bit PCM arrives from decoderFor as 0
  // and disables playback.
  return pcmBitsPerSample && *pcmBitsPerSample != 16 && *pcmBitsPerSample != 32;
}

std::optional<std::vector<std::uint8_t>> NativePlaybackAudioConfiguration::aacAudioSpecificConfig() const {
  return decoded(aacAudioSpecificConfigBase64);
}

std::optional<std::vector<std::uint8_t>> NativePlaybackAudioConfiguration::opusHead() const {
  return decoded(opusHeadBase64);
}

std::optional<std::vector<std::uint8_t>> NativePlaybackAudioConfiguration::opusExtensionHead() const {
  return decoded(opusExtensionHeadBase64);
}

}  // namespace qel::transport
