// Captured PCM in any of the system's sample formats as 32-bit float, for
// the audio encoders. Samples are interleaved by frame in native byte order;
// a trailing partial sample is ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/captured_audio_samples.hpp"

namespace qel::codecs {

// float32 as is, int16 × 2^−15, int32 × 2^−31.
std::vector<float> floatSamplesOf(std::span<const std::uint8_t> data, core::AudioSampleFormat format);

// Keeps each frame's first min(from, to) channels and zeroes the rest; a
// block shorter than one frame becomes empty.
std::vector<float> adaptChannelCount(std::span<const float> samples, std::int64_t from, std::int64_t to);

}  // namespace qel::codecs
