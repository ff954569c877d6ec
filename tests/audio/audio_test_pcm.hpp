// Float32 interleaved PCM built from and read back into plain values.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/shared_bytes.hpp"

namespace qel::audio::test_pcm {

inline std::vector<std::uint8_t> bytesOfFloats(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

inline core::SharedBytes sharedFloats(const std::vector<float>& samples) {
  return core::makeSharedBytes(bytesOfFloats(samples));
}

inline std::vector<float> floatsOf(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace qel::audio::test_pcm
