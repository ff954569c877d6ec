// The decode queue, the display-timed playout buffer and the playback clock
// together, for ten minutes of virtual time: sources from 23.976 to 60
// frames per second whose sender clock is 200 ppm off and whose units
// arrive with ±15 ms of jitter, on displays at 59.94 and 60 Hz whose
// refresh targets jitter by ±1 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "media/bounded_async_frame_queue.hpp"
#include "media/host_time.hpp"
#include "media/media_playback_clock.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using platform::MediaTime;

struct PlayoutChainCase {
  const char* name;
  std::int32_t rateNumerator;  // source frames per second as a ratio
  std::int32_t rateDenominator;
  std::int64_t refreshNumerator;  // display refreshes per second as a ratio
  std::int64_t refreshDenominator;
  double senderClockOffset;  // +200e-6: the sender's second lasts 200 µs longer
};

struct PlayoutChainHandOut {
  std::int64_t refresh;
  std::int64_t frame;
  double target;  // host seconds
  double due;     // host seconds the clock gives the frame's pts
};

constexpr std::int64_t kPlayoutChainNs = 1'000'000'000;
constexpr auto kPlayoutChainRun = 600s;

class PlayoutChainRig {
 public:
  explicit PlayoutChainRig(const PlayoutChainCase& c)
      : case_(c),
        refreshNs_(static_cast<double>(kPlayoutChainNs) * c.refreshDenominator / c.refreshNumerator),
        random_(static_cast<std::uint64_t>(c.rateNumerator) * 7919 + static_cast<std::uint64_t>(c.refreshNumerator)),
        clock_(std::make_shared<MediaPlaybackClock>(0.2, loop_.clocks())),
        queue_(BoundedAsyncFrameQueue::create(loop_, 9, true)),
        buffer_(22, clock_, VideoPlayoutPolicy::displayTimed, 0.05),
        picture_(
            platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2).value()) {
    startNs_ = nowNs();
  }

  void run() {
    scheduleArrival(0, startNs_);
    scheduleTick(0);
    loop_.advance(kPlayoutChainRun);
  }

  double refreshSeconds() const { return refreshNs_ / kPlayoutChainNs; }
  double startSeconds() const { return static_cast<double>(startNs_) / kPlayoutChainNs; }
  const std::vector<PlayoutChainHandOut>& handOuts() const { return handOuts_; }
  std::int64_t framesSent() const { return nextFrame_; }
  VideoPlayoutBuffer& buffer() { return buffer_; }
  BoundedAsyncFrameQueue& queue() { return *queue_; }
  // Late drops counted by the buffer once `seconds` had passed.
  std::uint64_t lateAt(double seconds) const {
    const auto it =
        std::find_if(lateByTick_.begin(), lateByTick_.end(), [&](const auto& entry) { return entry.first >= seconds; });
    return it == lateByTick_.end() ? 0 : it->second;
  }

 private:
  std::int64_t nowNs() const { return loop_.clocks().monotonicNow().time_since_epoch().count(); }

  void at(std::int64_t whenNs, platform::TimerQueue::Work work) {
    loop_.after(std::chrono::nanoseconds(std::max<std::int64_t>(whenNs - nowNs(), 0)), std::move(work));
  }

  MediaTime pts(std::int64_t frame) const { return MediaTime(frame * case_.rateDenominator, case_.rateNumerator); }

  // Frame i leaves the sender at its pts on the sender's clock and arrives
  // 30 ms ± 15 ms later, in order.
  std::int64_t arrivalNs(std::int64_t frame) {
    const double sent = pts(frame).seconds() * (1 + case_.senderClockOffset);
    const double jitter = std::uniform_real_distribution<double>(-0.015, 0.015)(random_);
    const auto raw = startNs_ + static_cast<std::int64_t>((sent + 0.030 + jitter) * kPlayoutChainNs);
    lastArrivalNs_ = std::max(lastArrivalNs_, raw);
    return lastArrivalNs_;
  }

  void scheduleArrival(std::int64_t frame, std::int64_t whenNs) {
    at(whenNs, [this, frame] {
      const MediaTime framePts = pts(frame);
      const MediaTime arrival = hostTimeOf(loop_.clocks().monotonicNow());
      nextFrame_ = frame + 1;
      queue_->enqueue(frame % 120 == 0, TaskPriority::userInitiated,
                      [this, framePts, arrival]() -> asio::awaitable<void> {
                        co_await platform::sleepFor(loop_, 4ms);  // decoding
                        buffer_.enqueue(picture_, framePts, arrival);
                      });
      scheduleArrival(frame + 1, arrivalNs(frame + 1));
    });
  }

  // Refresh n is presented on the display's grid; its tick comes about
  // 5 ms before that, ± 1 ms, as a display link wakes.
  void scheduleTick(std::int64_t refresh) {
    const double jitter = std::uniform_real_distribution<double>(-0.001, 0.001)(random_);
    const auto targetNs = startNs_ + 3'700'000 + static_cast<std::int64_t>(refresh * refreshNs_);
    at(targetNs - 5'000'000 + static_cast<std::int64_t>(jitter * kPlayoutChainNs), [this, refresh, targetNs] {
      const MediaTime target(targetNs, kHostTimescale);
      if (buffer_.frameForDisplay(target, refreshSeconds())) {
        const MediaTime shown = *buffer_.lastPresentedTimestamp();
        const auto frame = (shown.multipliedByRatio(case_.rateNumerator, case_.rateDenominator)).converted(1);
        handOuts_.push_back({refresh, frame ? frame->value : -1, target.seconds(),
                             clock_->anchoredHostTime(shown).value_or(MediaTime::invalid()).seconds()});
      }
      lateByTick_.emplace_back(target.seconds() - startSeconds(), buffer_.counters().late);
      scheduleTick(refresh + 1);
    });
  }

  const PlayoutChainCase case_;
  const double refreshNs_;
  std::mt19937_64 random_;
  platform::ManualExecutor loop_;
  std::shared_ptr<MediaPlaybackClock> clock_;
  std::shared_ptr<BoundedAsyncFrameQueue> queue_;
  VideoPlayoutBuffer buffer_;
  std::shared_ptr<platform::PixelBuffer> picture_;
  std::int64_t startNs_ = 0;
  std::int64_t lastArrivalNs_ = 0;
  std::int64_t nextFrame_ = 0;
  std::vector<PlayoutChainHandOut> handOuts_;
  std::vector<std::pair<double, std::uint64_t>> lateByTick_;
};

TEST(PlayoutChainTest, FramesComeOutInOrderHeldKOrKPlusOneRefreshesNearTheirDueTime) {
  const std::vector<PlayoutChainCase> cases = {
      {"23.976 on 59.94", 24000, 1001, 60000, 1001, 200e-6},
      {"24 on 60", 24, 1, 60, 1, 200e-6},
      {"25 on 60", 25, 1, 60, 1, -200e-6},
      {"29.97 on 60", 30000, 1001, 60, 1, 200e-6},
      {"30 on 59.94", 30, 1, 60000, 1001, -200e-6},
      {"50 on 59.94", 50, 1, 60000, 1001, 200e-6},
      {"59.94 on 60", 60000, 1001, 60, 1, -200e-6},
      {"60 on 60", 60, 1, 60, 1, 200e-6},
      {"60 on 60, sender fast", 60, 1, 60, 1, -200e-6},
      {"60 on 59.94", 60, 1, 60000, 1001, 200e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayoutChainRig rig(c);
    rig.run();

    const double refresh = rig.refreshSeconds();
    const double sourceRate = static_cast<double>(c.rateNumerator) / c.rateDenominator;
    const int k = static_cast<int>(std::floor(1 / (sourceRate * refresh) + 0.001));
    const int fewest = std::max(k, 1);
    const double settled = rig.startSeconds() + 1;

    std::int64_t skipped = 0;
    int worstHold = 0;
    int bestHold = 1 << 30;
    double worstLateness = 0;
    double worstEarliness = 0;
    const PlayoutChainHandOut* previous = nullptr;
    std::size_t checked = 0;
    for (const auto& handOut : rig.handOuts()) {
      if (handOut.target < settled) continue;
      worstLateness = std::max(worstLateness, (handOut.target - handOut.due) / refresh);
      worstEarliness = std::max(worstEarliness, (handOut.due - handOut.target) / refresh);
      if (previous) {
        ASSERT_GT(handOut.frame, previous->frame) << "at refresh " << handOut.refresh;
        skipped += handOut.frame - previous->frame - 1;
        const auto hold = static_cast<int>(handOut.refresh - previous->refresh);
        worstHold = std::max(worstHold, hold);
        bestHold = std::min(bestHold, hold);
      }
      previous = &handOut;
      ++checked;
    }
    ASSERT_GT(checked, 1000u);
    EXPECT_GE(bestHold, fewest);
    EXPECT_LE(worstHold, k + 1);
    // One refresh plus the phase's 0.75 D, measured on the clock, which may
    // run up to 0.1 % fast while it slews, plus the 1 µs deadline slack.
    const double bound = 1.75 * 1.001 + 1e-6 / refresh;
    EXPECT_LE(worstLateness, bound);
    EXPECT_LE(worstEarliness, bound);

    // Only a source that outruns the display loses frames: just the surplus
    // (less what the phase's band of 1.5 refreshes absorbs), and every one
    // is counted late.
    const double span = rig.handOuts().back().target - settled;
    const double sourcePerSecond = sourceRate / (1 + c.senderClockOffset);
    const double surplus = std::max(0.0, (sourcePerSecond - 1 / refresh) * span);
    EXPECT_NEAR(static_cast<double>(skipped), surplus, 3.0);
    EXPECT_EQ(rig.lateAt(rig.handOuts().back().target - rig.startSeconds()) - rig.lateAt(1.0),
              static_cast<std::uint64_t>(skipped));
    EXPECT_EQ(rig.buffer().counters().evicted, 0u);
    EXPECT_EQ(rig.queue().snapshot().pressureRecoveries, 0u);
    EXPECT_EQ(rig.queue().snapshot().droppedFrames, 0u);
  }
}

}  // namespace
}  // namespace qel::media
