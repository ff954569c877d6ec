// One block of captured PCM as a source hands it to the sender's pipeline.
#pragma once

#include <cstdint>
#include <optional>

#include "core/shared_bytes.hpp"
#include "platform/media/audio_format_description.hpp"
#include "platform/media/media_time.hpp"

namespace qel::core {

enum class AudioSampleFormat : std::uint8_t { float32, int16, int32 };

struct CapturedAudioSamples {
  SharedBytes data{};           // samples encoded as `format` says
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t channelCount = 0;
  platform::MediaTime timestamp{};  // time of the first sample
  AudioSampleFormat format = AudioSampleFormat::float32;
  // The capture backend's own description, when it has one.
  std::optional<platform::AudioFormatDescription> formatDescription{};
};

}  // namespace qel::core
