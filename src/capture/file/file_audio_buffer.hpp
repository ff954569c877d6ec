// One decoded block of a file's sound as the reader hands it out: interleaved
// 32-bit float samples at the file's own rate and channel count, the format
// they are in, and the file time of the first sample.
//
// Thread note: immutable once made; safe to share across threads (the bytes
// are shared, never copied, except by copyRange).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/shared_bytes.hpp"
#include "platform/media/audio_format_description.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

class FileAudioBuffer {
 public:
  static constexpr std::int64_t kBytesPerSample = 4;

  // `samples` holds whole frames of `format->channelCount` floats; bytes past
  // the last whole frame are not part of the buffer. Without a format, or
  // with one of no channels, the buffer holds no frames.
  FileAudioBuffer(platform::MediaTime presentationTime, core::SharedBytes samples,
                  std::optional<platform::AudioFormatDescription> format);

  const platform::MediaTime& presentationTime() const { return presentationTime_; }
  const std::optional<platform::AudioFormatDescription>& formatDescription() const { return format_; }
  std::int64_t frameCount() const { return frameCount_; }
  // The bytes of the buffer's whole frames.
  std::span<const std::uint8_t> samples() const;

  // Frames [first, first + count) as a buffer of their own, starting that
  // many frames later; none when the range is empty or not inside the buffer,
  // or the format has no usable rate to move the start by.
  std::optional<FileAudioBuffer> copyRange(std::int64_t first, std::int64_t count) const;

 private:
  platform::MediaTime presentationTime_;
  core::SharedBytes samples_;
  std::optional<platform::AudioFormatDescription> format_;
  std::int64_t frameCount_ = 0;
};

}  // namespace qel::capture
