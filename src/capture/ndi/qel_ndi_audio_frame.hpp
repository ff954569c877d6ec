// One block of received NDI audio, interleaved 32-bit float samples that the
// frame owns, with the sender's rate, channels and time. The samples are kept
// as shared bytes so the capture source hands them on without a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/media_time.hpp"

namespace qel::capture {

class QELNDIAudioFrame {
 public:
  QELNDIAudioFrame(std::int32_t sampleRate, std::int32_t channelCount, std::int32_t sampleCount,
                   std::shared_ptr<const std::vector<std::uint8_t>> interleaved, platform::MediaTime timestamp)
      : sampleRate_(sampleRate),
        channelCount_(channelCount),
        sampleCount_(sampleCount),
        interleaved_(std::move(interleaved)),
        timestamp_(timestamp) {}

  std::int32_t sampleRate() const { return sampleRate_; }
  std::int32_t channelCount() const { return channelCount_; }
  std::int32_t sampleCount() const { return sampleCount_; }  // per channel
  // channelCount × sampleCount samples, sample k of channel c at k × channels + c.
  // The bytes come from operator new, aligned for floats.
  const float* interleavedSamples() const { return reinterpret_cast<const float*>(interleaved_->data()); }
  const std::shared_ptr<const std::vector<std::uint8_t>>& interleavedBytes() const { return interleaved_; }
  platform::MediaTime timestamp() const { return timestamp_; }

 private:
  std::int32_t sampleRate_;
  std::int32_t channelCount_;
  std::int32_t sampleCount_;
  std::shared_ptr<const std::vector<std::uint8_t>> interleaved_;
  platform::MediaTime timestamp_;
};

}  // namespace qel::capture
