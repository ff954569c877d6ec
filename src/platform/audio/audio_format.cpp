#include "platform/audio/audio_format.hpp"

#include <algorithm>
#include <cmath>

namespace qel::platform::audio {
namespace {

bool audioFormatUsableRate(double rate) { return std::isfinite(rate) && rate >= 1 && rate <= 2'147'483'647.0; }

}  // namespace

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, const AudioChannelLayoutDescriptor& layout) {
  if (!audioFormatUsableRate(sampleRate) || layout.channelCount < 1 || layout.channelCount > kMaxAudioChannels) {
    return std::nullopt;
  }
  return AudioFormat{sampleRate, layout.channelCount, layout};
}

std::optional<AudioFormat> AudioFormat::discrete(double sampleRate, std::int64_t channelCount) {
  if (!audioFormatUsableRate(sampleRate) || channelCount < 1 || channelCount > kMaxAudioChannels) return std::nullopt;
  return AudioFormat{sampleRate, channelCount, std::nullopt};
}

AudioPcmBuffer::AudioPcmBuffer(const AudioFormat& format, std::int64_t frameCapacity)
    : format_(format),
      frameCapacity_(std::max<std::int64_t>(frameCapacity, 0)),
      samples_(static_cast<std::size_t>(frameCapacity_ * std::max<std::int64_t>(format.channelCount, 0))) {}

void AudioPcmBuffer::setFrameLength(std::int64_t frames) {
  frameLength_ = std::clamp<std::int64_t>(frames, 0, frameCapacity_);
}

}  // namespace qel::platform::audio
