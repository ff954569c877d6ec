// The AAC AudioSpecificConfig (ISO/IEC 14496-3) as the sender writes it and
// the receiver reads it: audio object type, sampling frequency and channel
// configuration, nothing after. It travels Base64-encoded in the stream's
// audio configuration; the transport decodes it and hands the bytes here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::codecs {

// 5 bits object type 2 (AAC LC), 4 bits frequency index (index 3, 48 kHz,
// for a rate outside the table), 4 bits channel configuration (the count
// for 1 to 6, else 6), 3 zero bits.
std::array<std::uint8_t, 2> makeAudioSpecificConfig(std::int64_t sampleRate, std::int64_t channelCount);

// The frequency index of a rate in the standard table, if it is there.
std::optional<int> aacSamplingFrequencyIndex(std::int64_t sampleRate);

struct AudioSpecificConfigFields {
  std::int64_t sampleRate = 0;
  int channelConfiguration = 0;
  // 1 to 6 channels for configurations 1 to 6, 8 for 7; none for 0 (the
  // layout is described elsewhere) and 8 to 15.
  std::optional<std::int64_t> channelCount{};
  friend bool operator==(const AudioSpecificConfigFields&, const AudioSpecificConfigFields&) = default;
};

// None when the bits run out or the frequency index is 13 or 14 (reserved).
std::optional<AudioSpecificConfigFields> readAudioSpecificConfig(std::span<const std::uint8_t> bytes);

// The configuration the AAC decoder is opened with, for a rate of 7350 to
// 96000 Hz and 1 to 6 or 8 channels: the two bytes above for a rate in the
// table and 1 to 6 channels; otherwise the table's rate nearest to the
// stream's (whose band tables an encoder at that rate uses; libavcodec
// decodes no explicit rate) and configuration 7 for 8 channels. Empty for
// counts AAC has no configuration for (7, and anything outside 1 to 8).
std::vector<std::uint8_t> decoderAudioSpecificConfig(std::int64_t sampleRate, std::int64_t channelCount);

// The table's rate nearest to `sampleRate`.
std::int64_t nearestAacTableRate(std::int64_t sampleRate);

}  // namespace qel::codecs
