/*
 * Wraps a picture source and decides when each capture may reach it. A capture first passes the
 * hold, then in real time waits for its due time, and then asks the source with the mutex
 * released. An empty result can mean "not yet", so the caller has to ask again. Start and stop
 * change a generation number, which makes a capture waiting across them give up.
 */
#include "programme_picture_pacer.hpp"

#include <algorithm>
#include <chrono>

namespace qel::publish {
namespace {

// The longest a held capture waits for the release.
constexpr std::chrono::milliseconds kHoldWait{100};

}  // namespace

ProgrammePicturePacer::ProgrammePicturePacer(std::shared_ptr<core::VideoSource> pictures, ProgrammeRate rate,
                                             ProgrammePacing pacing, const platform::Clocks& clocks)
    : pictures_(std::move(pictures)), clock_(std::move(rate)), pacing_(pacing), clocks_(clocks) {}

std::expected<void, core::SourceError> ProgrammePicturePacer::start() {
  if (auto started = pictures_->start(); !started) return started;
  const std::lock_guard lock(mutex_);
  // The origin survives a stop and a new start, so frame times keep counting from the first start.
  if (!origin_) origin_ = clocks_.monotonicNow();
  running_ = true;
  ++generation_;
  return {};
}

void ProgrammePicturePacer::stop() {
  {
    // State changes and waiters wake before the source stops, so a waiting capture does not go on
    // to ask it.
    const std::lock_guard lock(mutex_);
    running_ = false;
    ++generation_;
  }
  wake_.notify_all();
  pictures_->stop();
}

void ProgrammePicturePacer::holdAfter(std::uint64_t count) {
  const std::lock_guard lock(mutex_);
  // A hold at 3 lets pictures 0 to 2 through and keeps back 3 onwards.
  holdFrom_ = count;
}

void ProgrammePicturePacer::release() {
  {
    const std::lock_guard lock(mutex_);
    holdFrom_.reset();
  }
  wake_.notify_all();
}

std::uint64_t ProgrammePicturePacer::nextFrame() const {
  const std::lock_guard lock(mutex_);
  return nextFrame_;
}

void ProgrammePicturePacer::skipTo(std::uint64_t frame) {
  {
    const std::lock_guard lock(mutex_);
    // Moves forward only; a lower frame number leaves the position unchanged.
    nextFrame_ = std::max(nextFrame_, frame);
  }
  wake_.notify_all();
}

std::optional<core::CapturedVideoFrame> ProgrammePicturePacer::captureFrame() {
  {
    std::unique_lock lock(mutex_);
    if (!running_) return std::nullopt;
    if (holdFrom_ && nextFrame_ >= *holdFrom_) {
      const auto generation = generation_;
      wake_.wait_for(lock, kHoldWait, [&] { return generation_ != generation || !holdFrom_; });
      if (!running_ || generation_ != generation || holdFrom_) return std::nullopt;
    }
    if (pacing_ == ProgrammePacing::realTime) {
      const auto due = dueTime(nextFrame_);
      const auto now = clocks_.monotonicNow();
      if (now < due) {
        // Each wait is capped at one frame interval: with pictures 40 ms apart and the next due in
        // a second, the call returns empty after about 40 ms.
        const auto interval = std::chrono::microseconds(clock_.frameTimeMicroseconds(nextFrame_ + 1) -
                                                        clock_.frameTimeMicroseconds(nextFrame_));
        const auto generation = generation_;
        wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(due - now, interval),
                       [&] { return generation_ != generation; });
        if (!running_ || generation_ != generation || clocks_.monotonicNow() < due) return std::nullopt;
      }
    }
  }
  auto frame = pictures_->captureFrame();
  if (!frame) return std::nullopt;
  const std::lock_guard lock(mutex_);
  // skipTo may have moved the position while the source worked unlocked, so the larger value wins.
  nextFrame_ = std::max(nextFrame_, frame->frameNumber + 1);
  reached_ = clock_.frameTimeMicroseconds(nextFrame_);
  if (pacing_ == ProgrammePacing::realTime && origin_) {
    // Late beyond the next picture's time: the schedule moves back so that
    // the next picture is due now, not a run of them.
    const auto now = clocks_.monotonicNow();
    // With pictures 40 ms apart, if frame 2 was due at 80 ms and it is now 200, the delay grows by
    // 120 and frame 3 falls due at 240.
    if (const auto next = dueTime(nextFrame_); now > next) delay_ += now - next;
  }
  return frame;
}

platform::MonotonicClock::time_point ProgrammePicturePacer::dueTime(std::uint64_t frame) const {
  // Needs the mutex held and an origin set by start.
  return *origin_ + delay_ + std::chrono::microseconds(clock_.frameTimeMicroseconds(frame));
}

}  // namespace qel::publish
