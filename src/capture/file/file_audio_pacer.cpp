#include "capture/file/file_audio_pacer.hpp"

#include <cmath>
#include <utility>

namespace qel::capture {
namespace {

// A remaining time a hair short of a whole frame (from the rounding of the
// times) still releases that frame. Picture ends are whole nanoseconds, so
// a sound buffer ending exactly at a picture's end can read up to half a
// nanosecond short: 0.0001 of a frame at 192 kHz. Held back, that frame
// would wait for the next picture, and at the file's end for ever.
constexpr double kFrameRoundingAllowance = 0.001;

// limit − start in seconds. A media time's own difference may move to a
// coarser timescale when the two timescales have no common one that fits
// (a picture's nanoseconds against a sample rate), which can cost a frame;
// the two times read apart as long doubles keep far more than a frame's
// precision over any file's length.
long double secondsBetween(const platform::MediaTime& start, const platform::MediaTime& limit) {
  return static_cast<long double>(limit.value) / limit.timescale -
         static_cast<long double>(start.value) / start.timescale;
}

bool canBePaced(const FileAudioBuffer& buffer) {
  if (!buffer.presentationTime().isNumeric() || buffer.frameCount() < 1) return false;
  const auto& format = buffer.formatDescription();
  return format && format->sampleRate > 0 && std::isfinite(format->sampleRate);
}

}  // namespace

std::vector<FileAudioBuffer> FileAudioPacer::take(const platform::MediaTime& limit, std::int64_t maxCount,
                                                  FileAudioOutput& output) {
  std::vector<FileAudioBuffer> released;
  if (!limit.isNumeric() || maxCount < 1) return released;
  for (std::int64_t read = 0; read < maxCount; ++read) {
    if (!pending_) {
      pending_ = output.copyNextSampleBuffer();
      if (!pending_) break;
    }
    const FileAudioBuffer& candidate = *pending_;
    if (!canBePaced(candidate)) {
      pending_.reset();
      continue;
    }
    const long double remaining = secondsBetween(candidate.presentationTime(), limit);
    if (!(remaining > 0) || !std::isfinite(remaining)) break;
    // Compared as floating point first: a limit far ahead must not overflow
    // the frame count.
    const long double due = std::floor(remaining * candidate.formatDescription()->sampleRate + kFrameRoundingAllowance);
    const std::int64_t total = candidate.frameCount();
    const std::int64_t frames = due >= static_cast<long double>(total) ? total : static_cast<std::int64_t>(due);
    if (frames <= 0) break;
    if (frames == total) {
      released.push_back(std::move(*pending_));
      pending_.reset();
      continue;
    }
    auto head = candidate.copyRange(0, frames);
    auto tail = candidate.copyRange(frames, total - frames);
    // A buffer that cannot be split stays whole for a later limit.
    if (!head || !tail) break;
    released.push_back(std::move(*head));
    pending_ = std::move(*tail);
    break;
  }
  return released;
}

}  // namespace qel::capture
