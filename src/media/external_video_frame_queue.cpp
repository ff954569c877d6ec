#include "media/external_video_frame_queue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media/host_time.hpp"
#include "platform/data/double_text.hpp"
#include "platform/runtime/log.hpp"

namespace qel::media {

namespace {

// A pts step outside this range starts the queue afresh.
constexpr double kExternalVideoLargestBackwardStep = -0.25;
constexpr double kExternalVideoLargestForwardStep = 0.5;
// Leads accepted for a frame: at most this late, and (first frame) this early.
constexpr double kExternalVideoLatestLead = -0.25;
constexpr double kExternalVideoEarliestFirstLead = 0.5;
constexpr double kExternalVideoLeadCap = 0.5;
constexpr double kExternalVideoQueuedTime = 0.4;
constexpr std::size_t kExternalVideoLeastDepth = 12;
// A due frame later than this is dropped instead of delivered.
constexpr double kExternalVideoLatestDelivery = 0.25;

const std::shared_ptr<spdlog::logger>& externalVideoFrameQueueLog() {
  static const auto log = platform::logger("qel.media.external-video");
  return log;
}

}  // namespace

ExternalVideoFrameQueue::ExternalVideoFrameQueue(std::shared_ptr<MediaPlaybackClock> clock)
    : clock_(std::move(clock)) {}

double ExternalVideoFrameQueue::countedFrameDuration() const {
  return std::max(frameDuration_, kShortestCountedFrameDuration);
}

std::size_t ExternalVideoFrameQueue::depth() const {
  const auto frames = static_cast<std::size_t>(std::ceil(kExternalVideoQueuedTime / countedFrameDuration()));
  return std::max(kExternalVideoLeastDepth, frames);
}

double ExternalVideoFrameQueue::upperLead() const {
  return std::min(countedFrameDuration() * static_cast<double>(depth()), kExternalVideoLeadCap);
}

void ExternalVideoFrameQueue::reset() {
  frames_.clear();
  frameDuration_ = kInitialFrameDuration;
  cadence_ = SourceFrameCadence{};
  latestPts_.reset();
  deliveredPts_.reset();
  anchor_.reset();
}

void ExternalVideoFrameQueue::enqueue(Picture pixelBuffer, const MediaTime& pts, const MediaTime& now,
                                      std::optional<core::ReviewFrameReference> reviewSource) {
  if (!pts.isNumeric()) return;

  if (latestPts_) {
    const double delta = (pts - *latestPts_).seconds();
    if (!(delta >= kExternalVideoLargestBackwardStep && delta <= kExternalVideoLargestForwardStep)) {
      reset();
    } else if (delta > 0) {
      frameDuration_ = std::min(frameDuration_, delta);
    }
  }
  cadence_.observe(pts.seconds());
  if (const auto rate = cadence_.framesPerSecond()) frameDuration_ = 1.0 / *rate;

  MediaTime deadline;
  if (!anchor_) {
    deadline = clock_->hostTime(pts, now);
    const double lead = (deadline - now).seconds();
    if (!std::isfinite(lead) || lead > kExternalVideoEarliestFirstLead || lead < kExternalVideoLatestLead)
      deadline = now;
    anchor_ = Anchor{pts, deadline};
  } else if (!placeWithAnchor(pts, now, deadline)) {
    return;
  }

  if (deliveredPts_ && pts <= *deliveredPts_) return;
  insert(Frame{std::move(pixelBuffer), pts, deadline, std::move(reviewSource)}, now);
  if (!latestPts_ || pts > *latestPts_) latestPts_ = pts;
}

bool ExternalVideoFrameQueue::placeWithAnchor(const MediaTime& pts, const MediaTime& now, MediaTime& deadline) {
  deadline = anchor_->hostTime + (pts - anchor_->pts);
  const double lead = (deadline - now).seconds();
  if (!std::isfinite(lead)) return false;
  const double upper = upperLead();
  if (lead >= kExternalVideoLatestLead && lead <= upper) return true;

  // Late or early: only a frame that advances the stream may re-anchor.
  const bool late = lead < kExternalVideoLatestLead;
  if (latestPts_ && pts <= *latestPts_) return false;

  deadline = clock_->hostTime(pts, now);
  const double clockLead = (deadline - now).seconds();
  const double lowest = late ? 0.0 : kExternalVideoLatestLead;
  if (!std::isfinite(clockLead) || clockLead > upper || clockLead < lowest) {
    const double fallback = std::min(std::max(upper - countedFrameDuration(), 0.0), clock_->targetLatency());
    deadline = now + secondsToTime(fallback);
  }
  anchor_ = Anchor{pts, deadline};

  if (late) {
    frames_.clear();
  } else {
    for (auto& frame : frames_) frame.deadline = deadline + (frame.pts - pts);
    externalVideoFrameQueueLog()->info("Re-anchored external video playout at {} s of lead",
                                       platform::doubleText(lead));
  }
  return true;
}

void ExternalVideoFrameQueue::insert(Frame frame, const MediaTime& now) {
  const auto at = std::ranges::lower_bound(frames_, frame.pts, {}, &Frame::pts);
  if (at != frames_.end() && at->pts == frame.pts) return;  // a duplicate
  frames_.insert(at, std::move(frame));

  if (frames_.size() <= depth()) return;
  // One too many: while the second frame is still ahead, the newest goes
  // (the output keeps its pace); once it is due, the oldest.
  if (frames_[1].deadline > now) {
    frames_.pop_back();
  } else {
    frames_.erase(frames_.begin());
  }
}

std::optional<ExternalVideoFrameQueue::Frame> ExternalVideoFrameQueue::nextDue(const MediaTime& now) {
  const auto newestDue =
      std::ranges::find_if(frames_.rbegin(), frames_.rend(), [&](const Frame& frame) { return frame.deadline <= now; });
  if (newestDue == frames_.rend()) return std::nullopt;
  const auto through = newestDue.base();  // one past the newest due frame
  Frame frame = std::move(*newestDue);
  frames_.erase(frames_.begin(), through);
  if ((now - frame.deadline).seconds() > kExternalVideoLatestDelivery) return std::nullopt;
  deliveredPts_ = frame.pts;
  return frame;
}

}  // namespace qel::media
