// One unit an audio encoder produced.
#pragma once

#include <cstdint>
#include <optional>

#include "core/audio_format.hpp"
#include "core/captured_audio.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::core {

struct EncodedAudio {
  SharedBytes audioData{};
  std::optional<SharedBytes> opusExtensionData{};  // extension bytes an Opus encoder made with the unit
  AudioFormat format = AudioFormat::aac;
  platform::MediaTime timestamp{};
  std::uint64_t frameNumber = 0;
  double duration = 0;          // seconds
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t channelCount = 0;
  std::int64_t bitrate = 0;  // the encoder's bitrate when the unit was made
  bool isKeyFrame = false;   // decodable on its own

  EncodedAudio() = default;
  EncodedAudio(SharedBytes audioData, std::optional<SharedBytes> opusExtensionData, AudioFormat format,
               platform::MediaTime timestamp, std::uint64_t frameNumber, double duration, std::int64_t sampleRate,
               std::int64_t channelCount, std::int64_t bitrate, bool isKeyFrame);
  // The unit encoded from `captured`: its format, time, number, duration,
  // rate and channels, with `data` as the encoded bytes.
  EncodedAudio(const CapturedAudio& captured, SharedBytes data, std::int64_t bitrate, bool isKeyFrame);

  // Byte count of `audioData`. Derived on every call rather than stored, so
  // it cannot disagree with the bytes after `audioData` is replaced.
  std::int64_t dataSize() const { return static_cast<std::int64_t>(byteCount(audioData)); }
};

}  // namespace qel::core
