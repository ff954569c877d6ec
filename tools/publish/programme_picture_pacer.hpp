// Hands out a programme's pictures at the programme's pace. The video
// pipeline takes a source that keeps every picture as fast as its encoder
// has room, so the pace is the source's own business:
//  - real time: each picture no earlier than its own time on the monotonic
//    clock, counted from the first start(), every one of them and in order
//    (a programme, unlike a camera, is to be seen whole). A caller that fell
//    behind by more than a picture gets the late picture at once and the
//    schedule moves back by the delay, as the pipeline's own pacing does for
//    a live source: a burst to catch up would only overrun the sender on a
//    loaded machine. captureFrame() waits at most one frame interval for a
//    picture that is nearly due; stop() ends the wait.
//  - fast: each picture as soon as asked.
// Either way it tells how far the pictures have gone, which the sound of a
// fast programme follows. A hold lets only the first few pictures through
// until it is released: a stream that cannot be sent yet holds the
// programme back instead of having its pictures pile up before it (a
// real-time programme then catches up, through the pipeline's
// back-pressure).
//
// The pictures come from `pictures`, a source that hands out the next
// picture on every call (a fast ProgrammeVideoSource, possibly wrapped);
// their numbers count from 0 and their times are the programme clock's.
//
// Thread note: every member may be called from any thread; one lock guards
// the state, released while captureFrame() waits or draws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/video_source.hpp"
#include "platform/runtime/clocks.hpp"
#include "programme.hpp"
#include "programme_pacing.hpp"

namespace qel::publish {

class ProgrammePicturePacer final : public core::VideoSource {
 public:
  // `clocks` must outlive the pacer.
  ProgrammePicturePacer(std::shared_ptr<core::VideoSource> pictures, ProgrammeRate rate, ProgrammePacing pacing,
                        const platform::Clocks& clocks = platform::SystemClocks::instance());

  std::string name() const override { return pictures_->name(); }
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return pictures_->sourceInfo(); }
  bool keepsEveryPicture() const override { return pictures_->keepsEveryPicture(); }

  // The programme time, in microseconds, the pictures handed out so far
  // cover: the time of the picture after the latest one (0 before the
  // first).
  std::uint64_t picturesReachedMicroseconds() const { return reached_.load(); }

  // The number of the next picture to hand out.
  std::uint64_t nextFrame() const;
  // The next picture no earlier than `frame` (its source is told apart): in
  // real time it is due at its own time, so the pictures in between make a
  // pause.
  void skipTo(std::uint64_t frame);

  // Until release(), no picture after the first `count` (counted from the
  // programme's first); captureFrame() waits up to 100 ms for the release.
  void holdAfter(std::uint64_t count);
  void release();

 private:
  // Under the lock, once started.
  platform::MonotonicClock::time_point dueTime(std::uint64_t frame) const;

  const std::shared_ptr<core::VideoSource> pictures_;
  const ProgrammeClock clock_;
  const ProgrammePacing pacing_;
  const platform::Clocks& clocks_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // counts starts and stops, so a wait sees either
  std::optional<platform::MonotonicClock::time_point> origin_;
  std::uint64_t nextFrame_ = 0;
  std::chrono::nanoseconds delay_{0};      // how far the schedule moved back
  std::optional<std::uint64_t> holdFrom_;  // none: no hold
  std::atomic<std::uint64_t> reached_{0};
};

}  // namespace qel::publish
