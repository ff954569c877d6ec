// How a source's speaker layout reaches the DeckLink output's channels: a
// gain matrix from the source layout (mono up to 7.1) to stereo or to
// eight-channel 7.1, built once per output configuration, and the one-to-one
// routing used where no layout is known.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/decklink/decklink_output_config.hpp"
#include "capture/decklink/decklink_output_error.hpp"

namespace qel::capture {

class DeckLinkAudioMix {
 public:
  // Fills `gains` (input-major, zeroed by the caller) with the downmix or
  // upmix from `source` to `output`; false when it has none for the pair.
  using MatrixMixMap = bool (*)(AudioChannelLayoutTag source, AudioChannelLayoutTag output, std::span<float> gains);

  // Our table of speaker mixes to stereo and to MPEG 7.1 C.
  static bool standardMatrixMixMap(AudioChannelLayoutTag source, AudioChannelLayoutTag output,
                                   std::span<float> gains);

  // The layout of a stream from its layout name (any case) and channel
  // count; one channel is mono whatever its name, more need a name.
  static std::optional<AudioChannelLayoutTag> layoutTag(std::optional<std::string_view> named,
                                                        std::int64_t channelCount);

  // The mix from `sourceLayout` to 2 or 8 output channels. A stereo output
  // keeps the LFE at -10 dB and is scaled so that no output channel's gains
  // sum above 1. Fails with formatMismatch: "Unsupported DeckLink speaker
  // layout" for a discrete or unknown source or another output count, "No
  // DeckLink speaker mix for …" when `map` lacks the pair.
  static std::expected<DeckLinkAudioMix, DeckLinkOutputError> make(AudioChannelLayoutTag sourceLayout,
                                                                   std::int64_t outputChannels,
                                                                   MatrixMixMap map = standardMatrixMixMap);

  AudioChannelLayoutTag sourceLayout() const { return sourceLayout_; }
  std::int64_t inputChannels() const { return inputChannels_; }
  std::int64_t outputChannels() const { return outputChannels_; }
  // inputChannels × outputChannels gains; input i to output o at
  // i × outputChannels + o.
  const std::vector<float>& coefficients() const { return coefficients_; }

  // Mixes interleaved frames of `input` into interleaved frames of `output`,
  // as many as both hold; returns that frame count. Allocates nothing.
  std::int64_t apply(std::span<const float> input, std::span<float> output) const;

  // Copies the first min(inputChannels, outputChannels) channels one to one
  // and silences the rest of each output frame, for as many frames as both
  // hold; returns that frame count (0 for a channel count below 1).
  static std::int64_t routeDiscretely(std::span<const float> input, std::int64_t inputChannels,
                                      std::span<float> output, std::int64_t outputChannels);

 private:
  DeckLinkAudioMix(AudioChannelLayoutTag sourceLayout, std::int64_t inputChannels, std::int64_t outputChannels,
                   std::vector<float> coefficients);

  AudioChannelLayoutTag sourceLayout_;
  std::int64_t inputChannels_;
  std::int64_t outputChannels_;
  std::vector<float> coefficients_;
};

}  // namespace qel::capture
