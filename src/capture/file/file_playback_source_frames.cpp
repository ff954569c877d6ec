// The picture side of the file playback source: captureFrame() with its
// self-pacing, the tail hold, hold frames while paused and the broadcast
// timeline.
#include <algorithm>
#include <cmath>
#include <thread>

#include "capture/file/file_playback_source.hpp"

namespace qel::capture {
namespace {

using platform::MediaTime;

// Every seconds-to-time conversion of the delivery path uses one fine
// timescale, so that sums of frame durations do not drift.
constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

MediaTime seconds(double value) { return MediaTime::fromSeconds(value, kNanosecondTimescale); }

void sleepFor(double secondsToWait) {
  if (secondsToWait > 0) std::this_thread::sleep_for(platform::durationFromSeconds(secondsToWait));
}

}  // namespace

std::optional<core::CapturedVideoFrame> FilePlaybackSource::captureFrame() {
  std::unique_lock lock(readerLock_);
  if (playbackState_ == FilePlaybackState::playing && assetReader_) return readFrame(lock);
  return holdFrame(lock);
}

std::optional<core::CapturedVideoFrame> FilePlaybackSource::readFrame(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t generation = readerGeneration_;
  const bool ended = videoEnded_;
  const double frameDuration = frameDuration_;
  const double lastWallTime = lastWallTime_;
  const bool streaming = streamingMode_;
  // Held so that a stop on another thread cannot destroy the reader under
  // a read.
  const std::shared_ptr<FileAssetReader> reader = assetReader_;
  lock.unlock();

  // A live source delivers at its frame rate; in streaming mode the caller
  // sets the pace.
  if (!streaming) sleepFor(lastWallTime + frameDuration - hostNow());

  const auto superseded = [&] {
    return readerGeneration_ != generation || playbackState_ != FilePlaybackState::playing;
  };
  lock.lock();
  if (superseded()) return std::nullopt;
  lastWallTime_ = hostNow();
  lock.unlock();

  const MediaTime frameTime = seconds(frameDuration);
  const auto status = reader->status();
  if (!ended && (status == FileAssetReaderStatus::reading || status == FileAssetReaderStatus::completed)) {
    if (auto sample = reader->copyNextVideoSample(); sample && sample->picture) {
      const MediaTime pts = sample->presentationTime;
      const MediaTime duration =
          sample->duration.isNumeric() && sample->duration > MediaTime::zero() ? sample->duration : frameTime;
      const MediaTime end = pts + duration;
      lock.lock();
      if (superseded()) return std::nullopt;
      heldPicture_ = sample->picture;
      videoHorizon_ = end;
      ++frameCount_;
      currentTime_ = pts;
      const MediaTime timestamp = broadcastTimestampLocked(pts, end, sample->picture);
      const std::uint64_t frameNumber = frameCount_;
      lock.unlock();
      return deliver(std::move(sample->picture), pts, end, timestamp, frameNumber, generation);
    }
  }

  // The end of the video: no more pictures, a sample without one, or a
  // reader that stopped.
  lock.lock();
  if (superseded()) return std::nullopt;
  videoEnded_ = true;
  // A video track that ends before the file keeps its last picture on air
  // up to the file's end, so that the picture never stops short of the
  // sound.
  if (reader->status() != FileAssetReaderStatus::failed && heldPicture_ && videoHorizon_ && fileInfo_ &&
      *videoHorizon_ < fileInfo_->duration) {
    const MediaTime pts = *videoHorizon_;
    const MediaTime end = MediaTime::minimum(pts + frameTime, fileInfo_->duration);
    videoHorizon_ = end;
    ++frameCount_;
    currentTime_ = pts;
    std::shared_ptr<platform::PixelBuffer> picture = heldPicture_;
    const MediaTime timestamp = broadcastTimestampLocked(pts, end, picture);
    const std::uint64_t frameNumber = frameCount_;
    lock.unlock();
    return deliver(std::move(picture), pts, end, timestamp, frameNumber, generation);
  }
  const std::function<void()> hook = beforeEOFTransitionForTesting_;
  lock.unlock();
  if (hook) hook();
  handleEndOfVideo(generation);
  return std::nullopt;
}

std::optional<core::CapturedVideoFrame> FilePlaybackSource::deliver(std::shared_ptr<platform::PixelBuffer> picture,
                                                                    MediaTime pts, MediaTime end, MediaTime timestamp,
                                                                    std::uint64_t frameNumber,
                                                                    std::uint64_t generation) {
  notifyTime(pts);
  drainAudio(end, generation);
  {
    const std::lock_guard lock(readerLock_);
    if (readerGeneration_ != generation) return std::nullopt;
  }
  return core::CapturedVideoFrame{std::move(picture), timestamp, frameNumber};
}

std::optional<core::CapturedVideoFrame> FilePlaybackSource::holdFrame(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (playbackState_ != FilePlaybackState::paused || !streamingMode_ || !lastBroadcast_ || !lastBroadcast_->picture) {
      return std::nullopt;
    }
    const double now = hostNow();
    BroadcastOutput::Hold anchor;
    if (!lastBroadcast_->hold) {
      // The first hold frame follows the last picture read from the file.
      anchor = {expectedBroadcastTimeLocked(now), now};
    } else {
      const BroadcastOutput::Hold& hold = *lastBroadcast_->hold;
      const double due = hold.wall + (lastBroadcast_->end - hold.pts).seconds();
      if (now < due) {
        // Slices of at most 10 ms, so that a resume or stop is seen soon.
        lock.unlock();
        sleepFor(std::min(due - now, 0.01));
        lock.lock();
        continue;
      }
      anchor = hold;
    }
    // A caller that comes late skips the timestamps it missed rather than
    // receiving a burst.
    const double k = std::floor(std::max(0.0, now - anchor.wall) / frameDuration_);
    const MediaTime pts = MediaTime::maximum(anchor.pts + seconds(k * frameDuration_), lastBroadcast_->end);
    const MediaTime end = pts + seconds(frameDuration_);
    std::shared_ptr<platform::PixelBuffer> picture = lastBroadcast_->picture;
    lastBroadcast_ = BroadcastOutput{pts, end, now, picture, anchor};
    ++frameCount_;
    return core::CapturedVideoFrame{std::move(picture), pts, frameCount_};
  }
}

MediaTime FilePlaybackSource::broadcastTimestampLocked(MediaTime pts, MediaTime end,
                                                       const std::shared_ptr<platform::PixelBuffer>& picture) {
  if (!streamingMode_) return pts;
  const double now = hostNow();
  if (rebaseBroadcastClock_ && lastBroadcast_) {
    // A new run that does not continue playback (a start or a seek) follows
    // straight on from what is already on air; the sound before its first
    // picture is dropped once.
    broadcastTimeOffset_ = expectedBroadcastTimeLocked(now) - pts;
    audioFloor_ = pts;
  }
  rebaseBroadcastClock_ = false;
  const MediaTime outPts = pts + broadcastTimeOffset_;
  const MediaTime outEnd = end + broadcastTimeOffset_;
  lastBroadcast_ = BroadcastOutput{outPts, outEnd, now, picture, std::nullopt};
  return outPts;
}

MediaTime FilePlaybackSource::expectedBroadcastTimeLocked(double now) const {
  const double elapsed = std::max(0.0, now - lastBroadcast_->wall);
  return MediaTime::maximum(lastBroadcast_->end, lastBroadcast_->pts + seconds(elapsed));
}

}  // namespace qel::capture
