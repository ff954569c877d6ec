#include "capture/file/file_audio_buffer.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace qel::capture {
namespace {

// Where a buffer `frames` frames later starts: exact at the rate's own
// timescale when the rate is a whole number a timescale can hold, else at
// nanoseconds.
platform::MediaTime advanced(const platform::MediaTime& start, std::int64_t frames, double rate) {
  if (frames == 0) return start;
  if (rate == std::floor(rate) && rate <= std::numeric_limits<std::int32_t>::max()) {
    return start + platform::MediaTime(frames, static_cast<std::int32_t>(rate));
  }
  return start + platform::MediaTime::fromSeconds(static_cast<double>(frames) / rate, 1'000'000'000);
}

}  // namespace

FileAudioBuffer::FileAudioBuffer(platform::MediaTime presentationTime, core::SharedBytes samples,
                                 std::optional<platform::AudioFormatDescription> format)
    : presentationTime_(presentationTime), samples_(std::move(samples)), format_(std::move(format)) {
  if (format_ && format_->channelCount > 0) {
    const auto bytesPerFrame = kBytesPerSample * static_cast<std::int64_t>(format_->channelCount);
    frameCount_ = static_cast<std::int64_t>(core::byteCount(samples_)) / bytesPerFrame;
  }
}

std::span<const std::uint8_t> FileAudioBuffer::samples() const {
  if (frameCount_ == 0) return {};
  const auto bytesPerFrame = kBytesPerSample * static_cast<std::int64_t>(format_->channelCount);
  return core::bytesOf(samples_).first(static_cast<std::size_t>(frameCount_ * bytesPerFrame));
}

std::optional<FileAudioBuffer> FileAudioBuffer::copyRange(std::int64_t first, std::int64_t count) const {
  if (first < 0 || count < 1 || first > frameCount_ || count > frameCount_ - first) return std::nullopt;
  const double rate = format_->sampleRate;
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  const auto bytesPerFrame = kBytesPerSample * static_cast<std::int64_t>(format_->channelCount);
  const auto range = samples().subspan(static_cast<std::size_t>(first * bytesPerFrame),
                                       static_cast<std::size_t>(count * bytesPerFrame));
  return FileAudioBuffer(advanced(presentationTime_, first, rate), core::makeSharedBytes(range), format_);
}

}  // namespace qel::capture
