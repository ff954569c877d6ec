/*
 * Turns interleaved float samples into the byte layout that the stream description announces. The
 * constructor settles the width once, and both the packing and the description read it, so payload
 * and announcement agree. Raw pipeline blocks pass through packBytes, pack and appendSample before
 * packedUnit wraps them with their time.
 */
#include "programme_pcm_packing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace qel::publish {
namespace {

// A sample in [-1, 1] as a signed integer of `bits` bits, little-endian.
void appendSample(std::vector<std::uint8_t>& out, float value, int bits) {
  // The scale is symmetric: at 16 bits full is 32767, so 1.0 gives 32767 and -1.0 gives -32767,
  // and -32768 is not produced.
  const double full = std::ldexp(1.0, bits - 1) - 1;
  // NaN becomes silence here because clamp would pass it on and lround has no defined result for
  // it.
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), -1.0, 1.0);
  const auto integer = static_cast<std::int32_t>(std::lround(clamped * full));
  const auto word = static_cast<std::uint32_t>(integer);
  // Low byte first; at 16 bits -1.0 is the word 0xFFFF8001 and goes out as 01 80.
  for (int shift = 0; shift < bits; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

}  // namespace

ProgrammePCMPacking::ProgrammePCMPacking(int bits, std::int64_t channels, std::int64_t sampleRate)
    : bits_(bits == 16 ? 16 : 24), channels_(channels), sampleRate_(sampleRate) {}

std::optional<ProgrammePCMPacking> ProgrammePCMPacking::forOptions(const PublishOptions& options) {
  switch (options.audioCodec) {
    case PublishAudioCodec::pcm16: return ProgrammePCMPacking(16, options.audioChannels, options.audioSampleRate);
    case PublishAudioCodec::pcm24: return ProgrammePCMPacking(24, options.audioChannels, options.audioSampleRate);
    case PublishAudioCodec::opus:
    case PublishAudioCodec::aac: break;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> ProgrammePCMPacking::pack(std::span<const float> samples) const {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * static_cast<std::size_t>(bits_ / 8));
  for (const float value : samples) appendSample(out, value, bits_);
  return out;
}

std::vector<std::uint8_t> ProgrammePCMPacking::packBytes(std::span<const std::uint8_t> float32) const {
  std::vector<float> samples(float32.size() / sizeof(float));
  // Copied because the bytes may not be aligned for float; 10 bytes yield two samples.
  if (!samples.empty()) std::memcpy(samples.data(), float32.data(), samples.size() * sizeof(float));
  return pack(samples);
}

core::EncodedAudio ProgrammePCMPacking::packedUnit(std::span<const std::uint8_t> float32,
                                                   std::uint64_t timestampUs) const {
  core::EncodedAudio unit;
  unit.audioData = core::makeSharedBytes(packBytes(float32));
  unit.format = core::AudioFormat::pcm;
  unit.timestamp = platform::MediaTime(static_cast<std::int64_t>(timestampUs), 1'000'000);
  unit.sampleRate = sampleRate_;
  unit.channelCount = channels_;
  // PCM needs no earlier unit to decode, so each unit counts as a key frame.
  unit.isKeyFrame = true;
  return unit;
}

transport::AudioConfig ProgrammePCMPacking::description() const {
  return transport::AudioConfig(transport::SMAudioCodec::pcm, sampleRate_, channels_, bits_, std::nullopt, std::nullopt,
                                std::nullopt, std::string(bits_ == 16 ? "s16le" : "s24le"));
}

}  // namespace qel::publish
