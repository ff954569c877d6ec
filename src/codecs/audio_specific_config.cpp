#include "codecs/audio_specific_config.hpp"

#include "codecs/video_bit_reader.hpp"

namespace qel::codecs {
namespace {

constexpr std::array<std::int64_t, 13> kSamplingFrequencies{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                            22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint32_t kAacLowComplexity = 2;
constexpr std::uint32_t kExplicitFrequencyIndex = 15;

// Packs fields most significant bit first, padding the last byte with zeros.
class BitPacker {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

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

std::vector<std::uint8_t> decoderAudioSpecificConfig(std::int64_t sampleRate, std::int64_t channelCount) {
  const auto index = aacSamplingFrequencyIndex(sampleRate);
  if (index && channelCount >= 1 && channelCount <= 6) {
    const auto standard = makeAudioSpecificConfig(sampleRate, channelCount);
    return {standard.begin(), standard.end()};
  }
  int configuration = 0;
  if (channelCount >= 1 && channelCount <= 6) configuration = static_cast<int>(channelCount);
  else if (channelCount == 8) configuration = 7;
  else return {};
  if (sampleRate < 1 || sampleRate >= (1 << 24)) return {};

  BitPacker packer;
  packer.put(kAacLowComplexity, 5);
  if (index) {
    packer.put(static_cast<std::uint32_t>(*index), 4);
  } else {
    packer.put(kExplicitFrequencyIndex, 4);
    packer.put(static_cast<std::uint32_t>(sampleRate), 24);
  }
  packer.put(static_cast<std::uint32_t>(configuration), 4);
  packer.put(0, 3);
  return packer.bytes();
}

}  // namespace qel::codecs
