// The programme's sound as PCM on the wire: Float32 samples in [-1, 1]
// packed as signed little-endian integers of 16 bits ("s16le") or packed
// 24 bits ("s24le"), and the stream description's audio block that says
// exactly that, so a receiver reads the bytes as they were sent.
//
//   const ProgrammePCMPacking packing(24, 2, 48000);
//   auto payload = packing.pack(floatSamples);   // 3 bytes a sample
//   description.audio = packing.description();
//
// Thread note: a plain value; pack() and description() from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/encoded_audio.hpp"
#include "publish_options.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::publish {

class ProgrammePCMPacking {
 public:
  // `bits` is 16 or 24 (anything else packs 24).
  ProgrammePCMPacking(int bits, std::int64_t channels, std::int64_t sampleRate);
  // The packing the options ask for; none unless the audio codec is PCM.
  static std::optional<ProgrammePCMPacking> forOptions(const PublishOptions& options);

  int bits() const { return bits_; }
  // Interleaved samples, each clamped to [-1, 1] and rounded.
  std::vector<std::uint8_t> pack(std::span<const float> samples) const;
  // The same from the bytes of interleaved native Float32 samples (a
  // trailing partial sample is left out).
  std::vector<std::uint8_t> packBytes(std::span<const std::uint8_t> float32) const;
  // The audio pipeline's raw block (native Float32 bytes, the time of its
  // first sample) as one timed PCM unit of what pack() makes.
  core::EncodedAudio packedUnit(std::span<const std::uint8_t> float32, std::uint64_t timestampUs) const;
  // The audio block: PCM at the rate and channels given, with the bit depth
  // and sample format of what pack() makes.
  transport::AudioConfig description() const;

 private:
  int bits_;
  std::int64_t channels_;
  std::int64_t sampleRate_;
};

}  // namespace qel::publish
