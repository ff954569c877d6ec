#include "transport/description/pcm_packet_duration.hpp"

#include <cmath>

namespace qel::transport {

std::optional<std::uint64_t> pcmPacketDurationMicroseconds(std::int64_t sampleRate, std::int64_t channelCount,
                                                           std::int64_t bitsPerSample, std::size_t byteCount) {
  if (sampleRate < 1 || bitsPerSample < 8 || bitsPerSample % 8 != 0 || channelCount <= 0) return std::nullopt;

  // The numbers come from a peer's stream description: a frame size that
  // overflows is larger than any payload, so it holds no whole frame.
  std::uint64_t bytesPerFrame = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(channelCount), static_cast<std::uint64_t>(bitsPerSample / 8),
                             &bytesPerFrame)) {
    return std::nullopt;
  }
  if (byteCount < bytesPerFrame || byteCount % bytesPerFrame != 0) return std::nullopt;

  const double frames = static_cast<double>(byteCount / bytesPerFrame);
  const double microseconds = std::round(frames / static_cast<double>(sampleRate) * 1'000'000.0);
  // Only an absurd payload at an absurd rate could pass 2^64 µs; it has no
  // duration worth reporting.
  if (!(microseconds < 18446744073709551616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(microseconds);
}

std::optional<std::uint64_t> pcmPacketDurationMicroseconds(const AudioConfig& audio, std::size_t byteCount) {
  if (audio.codec != SMAudioCodec::pcm) return std::nullopt;
  return pcmPacketDurationMicroseconds(audio.sampleRate, audio.channelCount, audio.bitsPerSample, byteCount);
}

}  // namespace qel::transport
