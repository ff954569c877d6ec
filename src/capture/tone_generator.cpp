#include "capture/tone_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qel::capture {

namespace {

// The phase is taken from the position reduced modulo one second of samples:
// every whole-hertz tone repeats exactly each second, and a small argument
// keeps the double's precision however far into a day-long run the block is.
constexpr std::int64_t kWholeSecond = 48000;

}  // namespace

ToneGenerator::ToneGenerator(OutputTestAudio mode, std::int64_t channels, double sampleRate, float amplitude)
    : mode_(mode), channels_(std::max<std::int64_t>(1, channels)), sampleRate_(sampleRate), amplitude_(amplitude) {}

double ToneGenerator::frequency(std::int64_t channel) const {
  if (mode_ == OutputTestAudio::channelID) return 300.0 + 220.0 * static_cast<double>(channel);
  return 1000.0;
}

void ToneGenerator::render(std::int64_t from, std::int64_t to, std::vector<float>& samples) const {
  const std::int64_t frames = to > from ? to - from : 0;
  samples.resize(static_cast<std::size_t>(frames * channels_));
  for (std::int64_t c = 0; c < channels_; ++c) {
    const double step = 2.0 * std::numbers::pi * frequency(c) / static_cast<double>(kWholeSecond);
    for (std::int64_t i = 0; i < frames; ++i) {
      // A floored modulo, so positions before 0 (never asked for, but
      // harmless) keep the same phase relation.
      const std::int64_t p = ((from + i) % kWholeSecond + kWholeSecond) % kWholeSecond;
      samples[static_cast<std::size_t>(i * channels_ + c)] =
          static_cast<float>(static_cast<double>(amplitude_) * std::sin(step * static_cast<double>(p)));
    }
  }
}

std::vector<std::uint8_t> ToneGenerator::render(std::int64_t from, std::int64_t to) const {
  std::vector<float> samples;
  render(from, to, samples);
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

}  // namespace qel::capture
