// One block of received NDI audio, interleaved 32-bit float samples that the
// frame owns, with the sender's rate, channels and time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/media_time.hpp"

namespace qel::capture {

class QELNDIAudioFrame {
 public:
  QELNDIAudioFrame(std::int32_t sampleRate, std::int32_t channelCount, std::int32_t sampleCount,
                   std::unique_ptr<float[]> interleaved, platform::MediaTime timestamp)
      : sampleRate_(sampleRate),
        channelCount_(channelCount),
        sampleCount_(sampleCount),
        interleaved_(std::move(interleaved)),
        timestamp_(timestamp) {}

  std::int32_t sampleRate() const { return sampleRate_; }
  std::int32_t channelCount() const { return channelCount_; }
  std::int32_t sampleCount() const { return sampleCount_; }  // per channel
  // channelCount × sampleCount samples, sample k of channel c at k × channels + c.
  const float* interleavedSamples() const { return interleaved_.get(); }
  platform::MediaTime timestamp() const { return timestamp_; }

 private:
  std::int32_t sampleRate_;
  std::int32_t channelCount_;
  std::int32_t sampleCount_;
  std::unique_ptr<float[]> interleaved_;
  platform::MediaTime timestamp_;
};

}  // namespace qel::capture
