// How a block of PCM samples is laid out, as a capture backend describes it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/media/audio_channel_labels.hpp"

namespace qel::platform {

struct AudioFormatDescription {
  double sampleRate = 0;  // Hz
  std::uint32_t channelCount = 0;
  std::uint32_t bitsPerChannel = 0;
  bool isFloat = false;
  bool isInterleaved = true;
  // Which channel is which, when the backend knows.
  std::optional<AudioChannelLabels> channelLayout{};

  friend bool operator==(const AudioFormatDescription&, const AudioFormatDescription&) = default;
};

}  // namespace qel::platform
