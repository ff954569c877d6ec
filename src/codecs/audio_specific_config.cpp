#include "codecs/audio_specific_config.hpp"

#include <algorithm>

#include "codecs/video_bit_reader.hpp"

namespace qel::codecs {
namespace {

constexpr std::array<std::int64_t, 13> kSamplingFrequencies{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                            22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint32_t kExplicitFrequencyIndex = 15;

}  // namespace

std::optional<int> aacSamplingFrequencyIndex(std::int64_t sampleRate) {
  for (std::size_t i = 0; i < kSamplingFrequencies.size(); ++i) {
    if (kSamplingFrequencies[i] == sampleRate) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 2> makeAudioSpecificConfig(std::int64_t sampleRate, std::int64_t channelCount) {
  const int index = aacSamplingFrequencyIndex(sampleRate).value_or(3);
  const int configuration = channelCount >= 1 && channelCount <= 6 ? static_cast<int>(channelCount) : 6;
  return {static_cast<std::uint8_t>(0x10 | (index >> 1)),
          static_cast<std::uint8_t>(((index & 1) << 7) | (configuration << 3))};
}

std::optional<AudioSpecificConfigFields> readAudioSpecificConfig(std::span<const std::uint8_t> bytes) {
  VideoBitReader reader(bytes);
  const auto objectType = reader.readBits(5);
  if (!objectType) return std::nullopt;
  if (*objectType == 31 && !reader.readBits(6)) return std::nullopt;

  const auto index = reader.readBits(4);
  if (!index || *index == 13 || *index == 14) return std::nullopt;
  AudioSpecificConfigFields fields;
  if (*index == kExplicitFrequencyIndex) {
    const auto explicitRate = reader.readBits(24);
    if (!explicitRate) return std::nullopt;
    fields.sampleRate = *explicitRate;
  } else {
    fields.sampleRate = kSamplingFrequencies[*index];
  }

  const auto configuration = reader.readBits(4);
  if (!configuration) return std::nullopt;
  fields.channelConfiguration = static_cast<int>(*configuration);
  if (*configuration >= 1 && *configuration <= 6) fields.channelCount = *configuration;
  if (*configuration == 7) fields.channelCount = 8;
  return fields;
}

std::int64_t nearestAacTableRate(std::int64_t sampleRate) {
  return *std::ranges::min_element(kSamplingFrequencies, {}, [&](std::int64_t rate) {
    return rate > sampleRate ? rate - sampleRate : sampleRate - rate;
  });
}

std::vector<std::uint8_t> decoderAudioSpecificConfig(std::int64_t sampleRate, std::int64_t channelCount) {
  const auto configuration = channelCount == 8 ? 7 : channelCount;
  if (configuration < 1 || configuration > 7 || channelCount == 7) return {};
  const int index = *aacSamplingFrequencyIndex(nearestAacTableRate(sampleRate));
  return {static_cast<std::uint8_t>(0x10 | (index >> 1)),
          static_cast<std::uint8_t>(((index & 1) << 7) | (configuration << 3))};
}

}  // namespace qel::codecs
