// A block of audio handed to an encoder.
#pragma once

#include <cstdint>

#include "core/audio_format.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::core {

struct CapturedAudio {
  SharedBytes audioData{};
  AudioFormat format = AudioFormat::pcm;
  platform::MediaTime timestamp{};  // time of the first sample
  std::uint64_t frameNumber = 0;    // running number of the block
  double duration = 0;              // seconds
  std::int64_t sampleRate = 0;      // Hz
  std::int64_t channelCount = 0;
  std::int64_t bitsPerSample = 0;
};

}  // namespace qel::core
