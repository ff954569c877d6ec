// The audio signature the player decodes and plays: the programme's codec,
// rate and channels with only the codec-specific extras that codec uses.
// The player keeps the signature of its configured audio path and of the
// last output that failed; equality decides whether the path is rebuilt,
// disablesPlayback() whether any audio is played at all.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/description/stream_metadata.hpp"

namespace qel::transport {

// 16 for 16-bit samples with no sample format or "s16le", 32 for 32-bit
// with none or "f32le", 0 for anything the player cannot play.
std::int64_t nativePCMBitsPerSample(const AudioConfig& audio);

struct NativePlaybackAudioConfiguration {
  SMAudioCodec codec = SMAudioCodec::none;
  std::int64_t sampleRate = 0;
  std::int64_t channelCount = 0;
  std::optional<std::string> aacAudioSpecificConfigBase64;  // AAC only
  std::optional<std::string> opusHeadBase64;                // Opus only
  std::optional<std::string> opusExtensionHeadBase64;       // Opus with exactly 8 channels only
  std::optional<std::string> channelLayout;
  std::optional<std::int64_t> pcmBitsPerSample;  // PCM only: 16, 32, or 0 (unplayable)

  // Field by field, normalised: extras that do not belong to the codec are
  // dropped; the layout is kept as given.
  NativePlaybackAudioConfiguration(SMAudioCodec codec, std::int64_t sampleRate, std::int64_t channelCount,
                                   std::optional<std::string> aacAudioSpecificConfigBase64 = {},
                                   std::optional<std::string> opusHeadBase64 = {},
                                   std::optional<std::string> channelLayout = {},
                                   std::optional<std::int64_t> pcmBitsPerSample = {},
                                   std::optional<std::string> opusExtensionHeadBase64 = {});

  // The signature of a stream's audio block, normalised the same way; the
  // layout only when asked for.
  static NativePlaybackAudioConfiguration decoderFor(const AudioConfig& audio, bool includesChannelLayout);

  // No codec, no rate or channels, or a PCM width other than 16 or 32.
  bool disablesPlayback() const;

  // The base64 extras decoded; absent when absent or not valid base64.
  std::optional<std::vector<std::uint8_t>> aacAudioSpecificConfig() const;
  std::optional<std::vector<std::uint8_t>> opusHead() const;
  std::optional<std::vector<std::uint8_t>> opusExtensionHead() const;

  friend bool operator==(const NativePlaybackAudioConfiguration&, const NativePlaybackAudioConfiguration&) = default;
};

}  // namespace qel::transport
