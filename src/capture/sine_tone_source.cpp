/*
 * Turns a monotonic clock into sound: start() notes the time and zeroes a block count, and
 * nextSamples() compares the time since then with that count to decide whether another block is
 * due. The mutex covers only that decision and the claim of a block number. The samples are then
 * computed outside the lock, from the claimed number and the constant tone alone.
 */
#include "capture/sine_tone_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

namespace {

constexpr std::int64_t kBlocksPerSecond = 100;
constexpr auto kBlockDuration = std::chrono::milliseconds(1000 / kBlocksPerSecond);

// The lower limit of 100 Hz leaves at least one frame in each block; the upper one lets the rate
// fit the 32-bit timescale of the timestamps.
SineToneSource::Tone bounded(SineToneSource::Tone tone) {
  tone.sampleRate =
      std::clamp<std::int64_t>(tone.sampleRate, kBlocksPerSecond, std::numeric_limits<std::int32_t>::max());
  tone.channelCount = std::clamp<std::int64_t>(tone.channelCount, 1, 64);
  return tone;
}

}  // namespace

SineToneSource::SineToneSource(Tone tone, const platform::Clocks& clocks)
    : tone_(bounded(tone)), blockFrames_(tone_.sampleRate / kBlocksPerSecond), clocks_(clocks) {}

std::expected<void, core::SourceError> SineToneSource::start() {
  const std::lock_guard lock(mutex_);
  running_ = true;
  started_ = clocks_.monotonicNow();
  blocks_ = 0;
  return {};
}

void SineToneSource::stop() {
  const std::lock_guard lock(mutex_);
  running_ = false;
}

std::optional<core::CapturedAudioSamples> SineToneSource::nextSamples() {
  std::int64_t first = 0;
  {
    const std::lock_guard lock(mutex_);
    // Block n is due n × 10 ms after the start, so the first comes at once; 35 ms in, blocks 0 to
    // 3 are due.
    if (!running_ || clocks_.monotonicNow() - started_ < blocks_ * kBlockDuration) return std::nullopt;
    // At 48,000 Hz a block is 480 frames, so block 3 starts at frame 1440.
    first = blocks_ * blockFrames_;
    ++blocks_;
  }
  // Each sample from its absolute position, so the phase runs on across
  // blocks however long the tone lasts.
  const auto channels = static_cast<std::size_t>(tone_.channelCount);
  std::vector<float> samples(static_cast<std::size_t>(blockFrames_) * channels);
  const double step = tone_.frequency * 2 * std::numbers::pi / static_cast<double>(tone_.sampleRate);
  for (std::int64_t frame = 0; frame < blockFrames_; ++frame) {
    const auto value = static_cast<float>(std::sin(step * static_cast<double>(first + frame))) * tone_.amplitude;
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(frame) * channels), channels,
                value);
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::copy_n(reinterpret_cast<const std::uint8_t*>(samples.data()), bytes.size(), bytes.begin());
  core::CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::move(bytes));
  block.sampleRate = tone_.sampleRate;
  block.channelCount = tone_.channelCount;
  block.timestamp = platform::MediaTime(first, static_cast<std::int32_t>(tone_.sampleRate));
  return block;
}

}  // namespace qel::capture
