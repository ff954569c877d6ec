// The publisher's sound as a player reads it back, for the cases that judge
// where each click lands: a format's packets decoded (or, for PCM, read)
// and laid out at the samples their timestamps name.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace qel::publish {

// The decoded programme's first channel, each packet written at the sample
// its timestamp names.
struct AudioFormatTimeline {
  int rate;
  std::vector<float> first;

  void place(std::uint64_t timestampUs, std::span<const float> interleaved, int channels) {
    const auto start = static_cast<std::size_t>(std::llround(static_cast<double>(timestampUs) * rate / 1e6));
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    if (first.size() < start + frames) first.resize(start + frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) first[start + i] = interleaved[i * static_cast<std::size_t>(channels)];
  }

  std::optional<std::int64_t> onsetNear(std::int64_t sample) const {
    const std::int64_t from = std::max<std::int64_t>(0, sample - rate / 10);
    const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(first.size()), sample + rate / 10);
    for (std::int64_t i = from; i < to; ++i)
      if (std::fabs(first[static_cast<std::size_t>(i)]) > 0.5f) return i;
    return std::nullopt;
  }
};

inline std::vector<float> audioFormatFloats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Little-endian signed integers of `bits` bits to floats.
inline std::vector<float> audioFormatIntegers(const std::vector<std::uint8_t>& bytes, int bits) {
  const std::size_t width = static_cast<std::size_t>(bits / 8);
  std::vector<float> out;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < width; ++b) word |= static_cast<std::uint32_t>(bytes[at + b]) << (8 * b);
    const auto value = static_cast<std::int32_t>(word << (32 - bits)) >> (32 - bits);
    out.push_back(static_cast<float>(value / (std::ldexp(1.0, bits - 1) - 1)));
  }
  return out;
}

}  // namespace qel::publish
