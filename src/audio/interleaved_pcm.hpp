// Interleaved PCM in byte buffers: raw stream PCM to the Float32 form the
// audio path uses, and the seam written where new audio does not continue
// what an output already played.
//
// Interleaved: frame after frame, each frame one sample per channel in
// channel order; a Float32 frame takes channels × 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/shared_bytes.hpp"

namespace qel::audio::InterleavedPCM {

// 16-bit little-endian integers or 32-bit floats to Float32, interleaved.
// None unless the bit depth is 16 or 32, channels > 0, there is at least one
// sample per channel and the byte count is whole frames. 32-bit input comes
// back as the same buffer (no copy).
std::optional<core::SharedBytes> float32Data(const core::SharedBytes& input, int bitsPerSample, int channels);

// Writes the seam into `destination` (Float32, interleaved):
// - its first `gapFrames` frames play the tail's frames backwards from the
//   last one, then forwards, and so on, so the gap continues the last frame
//   sent without a step (silence when there is no tail frame);
// - the next frames fade from the reference frame (the last gap frame, or
//   the tail's last frame without a gap) into the destination's own
//   samples, weight (progress + i + 1) ÷ fadeFrames for the i-th, over at
//   most min(source frames, fadeFrames − progress) frames. A progress at or
//   past the fade length (or below 0) fades nothing.
// Nothing is written outside the destination, and tail frames are only read
// where the tail holds them.
void writeSplice(std::span<std::uint8_t> destination, std::span<const std::uint8_t> tail, std::int64_t gapFrames,
                 std::int64_t tailFrames, int channels, std::int64_t fadeFrames, std::int64_t fadeProgress,
                 std::span<const std::uint8_t> source, std::size_t bytesPerFrame);

}  // namespace qel::audio::InterleavedPCM
