#include "audio/interleaved_pcm.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::audio::InterleavedPCM {

std::optional<core::SharedBytes> float32Data(const core::SharedBytes& input, int bitsPerSample, int channels) {
  if ((bitsPerSample != 16 && bitsPerSample != 32) || channels <= 0) return std::nullopt;
  const std::size_t bytesPerSample = static_cast<std::size_t>(bitsPerSample) / 8;
  const std::size_t count = core::byteCount(input);
  const std::size_t frameBytes = bytesPerSample * static_cast<std::size_t>(channels);
  if (count / bytesPerSample < static_cast<std::size_t>(channels) || count % frameBytes != 0) return std::nullopt;
  if (bitsPerSample == 32) return input;

  const auto bytes = core::bytesOf(input);
  const std::size_t samples = count / 2;
  std::vector<std::uint8_t> out(samples * 4);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto raw = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    const float value = static_cast<float>(static_cast<std::int16_t>(raw)) * (1.0f / 32768.0f);
    std::memcpy(out.data() + 4 * i, &value, 4);
  }
  return core::makeSharedBytes(std::move(out));
}

namespace {

float spliceSampleAt(std::span<const std::uint8_t> bytes, std::size_t frame, std::size_t bytesPerFrame, int channel) {
  float value = 0;
  std::memcpy(&value, bytes.data() + frame * bytesPerFrame + static_cast<std::size_t>(channel) * 4, 4);
  return value;
}

}  // namespace

void writeSplice(std::span<std::uint8_t> destination, std::span<const std::uint8_t> tail, std::int64_t gapFrames,
                 std::int64_t tailFrames, int channels, std::int64_t fadeFrames, std::int64_t fadeProgress,
                 std::span<const std::uint8_t> source, std::size_t bytesPerFrame) {
  if (channels <= 0 || bytesPerFrame != static_cast<std::size_t>(channels) * 4) return;
  const auto destinationFrames = static_cast<std::int64_t>(destination.size() / bytesPerFrame);
  // Only frames the tail really holds are ever read.
  const std::int64_t tailHeld =
      std::clamp<std::int64_t>(tailFrames, 0, static_cast<std::int64_t>(tail.size() / bytesPerFrame));
  const std::int64_t gap = std::clamp<std::int64_t>(gapFrames, 0, destinationFrames);

  // The gap mirrors the tail back and forth from its last frame; without a
  // tail frame to mirror it stays silent.
  for (std::int64_t i = 0; i < gap; ++i) {
    std::uint8_t* frame = destination.data() + static_cast<std::size_t>(i) * bytesPerFrame;
    if (tailHeld < 1) {
      std::memset(frame, 0, bytesPerFrame);
      continue;
    }
    const std::int64_t m = i % (2 * tailHeld);
    const std::int64_t k = m < tailHeld ? tailHeld - 1 - m : m - tailHeld;
    std::memcpy(frame, tail.data() + static_cast<std::size_t>(k) * bytesPerFrame, bytesPerFrame);
  }

  if (fadeFrames <= 0 || fadeProgress < 0 || fadeProgress >= fadeFrames) return;
  std::vector<float> reference(static_cast<std::size_t>(channels), 0.0f);
  if (gap > 0) {
    for (int c = 0; c < channels; ++c) reference[c] = spliceSampleAt(destination, gap - 1, bytesPerFrame, c);
  } else if (tailHeld > 0) {
    for (int c = 0; c < channels; ++c) reference[c] = spliceSampleAt(tail, tailHeld - 1, bytesPerFrame, c);
  }
  const auto sourceFrames = static_cast<std::int64_t>(source.size() / bytesPerFrame);
  const std::int64_t fadeCount = std::min({sourceFrames, fadeFrames - fadeProgress, destinationFrames - gap});
  const auto length = static_cast<float>(fadeFrames);
  for (std::int64_t i = 0; i < fadeCount; ++i) {
    const float w = static_cast<float>(fadeProgress + i + 1) / length;
    const std::size_t frame = static_cast<std::size_t>(gap + i);
    for (int c = 0; c < channels; ++c) {
      const float own = spliceSampleAt(destination, frame, bytesPerFrame, c);
      // Two products and a sum, never fused (the file builds with
      // -ffp-contract=off), so results are the same on every machine.
      const float mixed = (1.0f - w) * reference[c] + w * own;
      std::memcpy(destination.data() + frame * bytesPerFrame + static_cast<std::size_t>(c) * 4, &mixed, 4);
    }
  }
}

}  // namespace qel::audio::InterleavedPCM
