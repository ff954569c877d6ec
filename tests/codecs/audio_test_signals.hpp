// Test signals for the audio coders: a distinct tone per channel, a
// Goertzel filter to find each tone again after coding, and chunk builders.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include "core/captured_audio_samples.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::codecs::audio_test {

// A tone per channel on 10 Hz bins; the LFE slot (channel 3 of 5.1 and
// 7.1) carries a tone the LFE coding keeps.
inline std::vector<double> channelTones(std::int64_t channels) {
  static const double kTones[16] = {440, 660, 880, 60,   1100, 1320, 1540, 1760,
                                    520, 740, 960, 1180, 1400, 1620, 1840, 2060};
  return {kTones, kTones + channels};
}

// Interleaved float: channel c carries a sine of frequencies[c] at `amplitude`.
inline std::vector<float> toneFrames(std::int64_t channels, std::int64_t frames, std::int64_t rate,
                                     std::span<const double> frequencies, float amplitude = 0.25f,
                                     std::int64_t firstFrame = 0) {
  std::vector<float> out(static_cast<std::size_t>(channels * frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t c = 0; c < channels; ++c) {
      const double phase = 2 * std::numbers::pi * frequencies[static_cast<std::size_t>(c)] *
                           static_cast<double>(firstFrame + f) / static_cast<double>(rate);
      out[static_cast<std::size_t>(f * channels + c)] = amplitude * static_cast<float>(std::sin(phase));
    }
  }
  return out;
}

// Amplitude of the `frequency` component of one channel over `frames`
// frames starting at `firstFrame` (exact for a tone on a bin centre).
inline double toneAmplitude(std::span<const float> interleaved, std::int64_t channels, std::int64_t channel,
                            double frequency, std::int64_t rate, std::int64_t firstFrame, std::int64_t frames) {
  const double omega = 2 * std::numbers::pi * frequency / static_cast<double>(rate);
  const double coefficient = 2 * std::cos(omega);
  double s1 = 0, s2 = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const double x = interleaved[static_cast<std::size_t>((firstFrame + f) * channels + channel)];
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// Mean square of one channel over a window.
inline double channelPower(std::span<const float> interleaved, std::int64_t channels, std::int64_t channel,
                           std::int64_t firstFrame, std::int64_t frames) {
  double sum = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const double x = interleaved[static_cast<std::size_t>((firstFrame + f) * channels + channel)];
    sum += x * x;
  }
  return sum / static_cast<double>(frames);
}

inline std::vector<float> floatsOf(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline core::SharedBytes bytesOfFloats(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return core::makeSharedBytes(std::move(bytes));
}

inline core::CapturedAudioSamples floatChunk(std::span<const float> samples, std::int64_t rate, std::int64_t channels,
                                             platform::MediaTime timestamp) {
  core::CapturedAudioSamples chunk;
  chunk.data = bytesOfFloats(samples);
  chunk.sampleRate = rate;
  chunk.channelCount = channels;
  chunk.timestamp = timestamp;
  chunk.format = core::AudioSampleFormat::float32;
  return chunk;
}

}  // namespace qel::codecs::audio_test
