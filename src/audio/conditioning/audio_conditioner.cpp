#include "audio/conditioning/audio_conditioner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qel::audio {
namespace {

using core::AudioSampleFormat;

bool anySampleBeyondFullScale(std::span<const std::uint8_t> bytes) {
  const std::size_t count = bytes.size() / sizeof(float);
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    float value = 0;
    std::memcpy(&value, bytes.data() + i * sizeof(float), sizeof(float));
    peak = std::max(peak, std::fabs(value));
  }
  return peak > 1.0f;
}

// Whole samples only: trailing bytes that make no sample are dropped.
template <class Integer>
std::vector<float> integerSamples(std::span<const std::uint8_t> bytes, float scale) {
  std::vector<float> out(bytes.size() / sizeof(Integer));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Integer value = 0;
    std::memcpy(&value, bytes.data() + i * sizeof(Integer), sizeof(Integer));
    out[i] = static_cast<float>(value) * scale;
  }
  return out;
}

std::vector<float> floatSamples(const core::CapturedAudioSamples& block) {
  const auto bytes = core::bytesOf(block.data);
  switch (block.format) {
    case AudioSampleFormat::int16: return integerSamples<std::int16_t>(bytes, 1.0f / 32767.0f);
    case AudioSampleFormat::int32: return integerSamples<std::int32_t>(bytes, 0x1p-31f);
    case AudioSampleFormat::float32: break;
  }
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace

core::CapturedAudioSamples AudioConditioner::process(const core::CapturedAudioSamples& block) {
  if (block.channelCount < 1) return block;
  if (gain.isUnity() && limiter.isBypassed()) {
    if (block.format != AudioSampleFormat::float32) return block;
    if (!anySampleBeyondFullScale(core::bytesOf(block.data))) return block;
  }

  auto samples = floatSamples(block);
  const auto channels = block.channelCount;
  const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
  if (frames >= 1) {
    gain.apply(samples.data(), frames, channels, block.sampleRate);
    limiter.process(samples.data(), frames, channels, block.sampleRate);
  }
  for (float& sample : samples) sample = std::clamp(sample, -1.0f, 1.0f);

  core::CapturedAudioSamples out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  out.data = core::makeSharedBytes(std::span<const std::uint8_t>(bytes, samples.size() * sizeof(float)));
  out.sampleRate = block.sampleRate;
  out.channelCount = block.channelCount;
  out.timestamp = block.timestamp;
  out.format = AudioSampleFormat::float32;
  return out;
}

void AudioConditioner::reset() {
  gain.resetRamp();
  limiter.reset();
}

}  // namespace qel::audio
