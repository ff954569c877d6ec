// The format of a graph: 32-bit float samples, one plane per channel, at a
// rate, with a layout or none (discrete channels).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio_channel_layout_descriptor.hpp"

namespace qel::platform::audio {

inline constexpr std::int64_t kMaxAudioChannels = 64;

struct AudioFormat {
  double sampleRate = 0;
  std::int64_t channelCount = 0;
  std::optional<AudioChannelLayoutDescriptor> layout;

  // A standard format with a layout; none when the layout's channel count is
  // not the one asked for or the rate is not usable.
  static std::optional<AudioFormat> standard(double sampleRate, const AudioChannelLayoutDescriptor& layout);
  // Discrete channels without a layout; none for a rate that is not finite
  // and positive or a channel count outside 1 to kMaxAudioChannels.
  static std::optional<AudioFormat> discrete(double sampleRate, std::int64_t channelCount);

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Planar float samples: `frameCapacity` frames per channel, of which
// `frameLength` are valid.
class AudioPcmBuffer {
 public:
  AudioPcmBuffer(const AudioFormat& format, std::int64_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::int64_t frameCapacity() const { return frameCapacity_; }
  std::int64_t frameLength() const { return frameLength_; }
  // Clamped to 0..frameCapacity.
  void setFrameLength(std::int64_t frames);

  float* channelData(std::int64_t channel) { return samples_.data() + channel * frameCapacity_; }
  const float* channelData(std::int64_t channel) const { return samples_.data() + channel * frameCapacity_; }

 private:
  AudioFormat format_;
  std::int64_t frameCapacity_;
  std::int64_t frameLength_ = 0;
  std::vector<float> samples_;
};

}  // namespace qel::platform::audio
