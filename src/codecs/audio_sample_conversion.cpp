/*
 * Brings captured PCM into the shape the encoders work with: float samples first, then the wanted
 * number of interleaved channels. Both steps are pure functions returning new vectors.
 */
#include "codecs/audio_sample_conversion.hpp"

#include <algorithm>
#include <cstring>

namespace qel::codecs {
namespace {

template <class Sample>
std::vector<float> scaled(std::span<const std::uint8_t> data, float scale) {
  std::vector<float> out(data.size() / sizeof(Sample));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Sample sample;
    // Copied bytewise because the data need not be aligned for Sample.
    std::memcpy(&sample, data.data() + i * sizeof(Sample), sizeof(Sample));
    out[i] = static_cast<float>(sample) * scale;
  }
  return out;
}

}  // namespace

std::vector<float> floatSamplesOf(std::span<const std::uint8_t> data, core::AudioSampleFormat format) {
  switch (format) {
    // −32768 maps to −1.0 and 32767 to just under 1.0.
    case core::AudioSampleFormat::int16: return scaled<std::int16_t>(data, 1.0f / 32768.0f);
    case core::AudioSampleFormat::int32: return scaled<std::int32_t>(data, 1.0f / 2147483648.0f);
    case core::AudioSampleFormat::float32: break;
  }
  // The division drops an incomplete sample at the end.
  std::vector<float> out(data.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> adaptChannelCount(std::span<const float> samples, std::int64_t from, std::int64_t to) {
  if (from == to || from < 1 || to < 1) return {samples.begin(), samples.end()};
  const auto inChannels = static_cast<std::size_t>(from);
  const auto outChannels = static_cast<std::size_t>(to);
  const std::size_t frames = samples.size() / inChannels;
  // Six to two keeps the first two channels; two to six leaves the last four at zero, as out
  // starts zeroed. Nothing is mixed.
  const std::size_t kept = std::min(inChannels, outChannels);
  std::vector<float> out(frames * outChannels);
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(f * inChannels), kept,
                out.begin() + static_cast<std::ptrdiff_t>(f * outChannels));
  }
  return out;
}

}  // namespace qel::codecs
