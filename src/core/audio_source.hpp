// The interface every sound source implements.
#pragma once

#include <cstdint>
#include <optional>

#include "core/captured_audio_samples.hpp"
#include "core/media_source.hpp"

namespace qel::core {

class AudioSource : public virtual MediaSource {
 public:
  // The next block of samples; none when no new one is available yet.
  virtual std::optional<CapturedAudioSamples> nextSamples() = 0;
  virtual std::int64_t sampleRate() const = 0;  // Hz
  virtual std::int64_t channelCount() const = 0;
};

}  // namespace qel::core
