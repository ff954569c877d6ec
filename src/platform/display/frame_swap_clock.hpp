// Display ticks from the video window's real frame swaps.
//
// A timer that names no presentation time makes a tick choose its picture
// by when it woke; the swaps of the window know when the next refresh is
// shown. The GUI thread reports each swap (display, monotonic time,
// refresh period); on its own loop the clock then runs, in this order, the
// output callback of every started WindowTickSource following that display,
// with presentation time = swap time + period, and then each registered
// view's draw. A refresh's frame is thus submitted before that refresh's
// draw: two independent wake-ups would race, and the frame would wait a
// refresh or be skipped.
//
// Pacing: swaps that come sooner than three quarters of a period after the
// last tick (Xvfb has no vertical blank) wait for the period boundary; after
// two periods without a swap (hidden, minimised, no sync) the clock ticks on
// its own timer at the display's period until swaps return.
//
// Threads: reportSwap, addDraw/removeDraw and the sources' members may be
// called from any thread; ticks and draws run on the clock's loop (a
// ManualExecutor in tests) with no lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/display/display_tick_source.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/timer_queue.hpp"

namespace qel::platform {

class WindowTickSource;

class FrameSwapClock : public std::enable_shared_from_this<FrameSwapClock> {
 public:
  using DrawId = std::uint64_t;

  // `loop` must outlive the clock.
  static std::shared_ptr<FrameSwapClock> create(RunLoop& loop);
  ~FrameSwapClock();
  FrameSwapClock(const FrameSwapClock&) = delete;
  FrameSwapClock& operator=(const FrameSwapClock&) = delete;

  // From the GUI thread at each frameSwapped. A period of zero or less
  // counts as 60 Hz.
  void reportSwap(DisplayId display, MonotonicClock::time_point swapTime, Duration refreshPeriod);

  // A view's draw, run after the ticks of every refresh of `display` (of
  // any display when none is given).
  DrawId addDraw(std::optional<DisplayId> display, std::function<void()> draw);
  // Returns once a draw of this id that is running has returned, unless
  // called from the clock's loop.
  void removeDraw(DrawId id);

  // The display's period, once a swap has reported it.
  std::optional<Duration> refreshPeriod(DisplayId display) const;
  // The first display that reported a swap.
  std::optional<DisplayId> mainDisplay() const;

  RunLoop& loop() const { return loop_; }

 private:
  friend class WindowTickSource;
  explicit FrameSwapClock(RunLoop& loop);

  struct DisplayState {
    Duration period{};
    std::optional<MonotonicClock::time_point> lastTick;     // the swap time the last tick carried
    std::optional<MonotonicClock::time_point> pendingSwap;  // waiting for the period boundary
    std::optional<MonotonicClock::time_point> lastSwap;
    std::uint64_t swapGeneration = 0;  // every swap ends the own timer and the watchdog of older ones
    bool boundaryScheduled = false;
  };
  struct Draw {
    std::optional<DisplayId> display;
    std::function<void()> draw;
  };

  void addSource(const std::shared_ptr<WindowTickSource>& source);
  void onSwap(DisplayId display, MonotonicClock::time_point swapTime, Duration period);
  void onBoundary(DisplayId display, std::uint64_t generation);
  void onSilence(DisplayId display, std::uint64_t generation);
  void tick(DisplayId display, MonotonicClock::time_point swapTime, Duration period);
  void armWatchdog(DisplayId display, std::uint64_t generation, Duration delay);

  RunLoop& loop_;
  mutable std::mutex mutex_;
  std::condition_variable drawFinished_;
  // The following are guarded by mutex_.
  std::map<DisplayId, DisplayState> displays_;
  std::optional<DisplayId> mainDisplay_;
  std::vector<std::weak_ptr<WindowTickSource>> sources_;
  std::map<DrawId, Draw> draws_;
  DrawId nextDrawId_ = 1;
  std::optional<DrawId> runningDraw_;
};

// A DisplayTickSource driven by a FrameSwapClock.
class WindowTickSource final : public DisplayTickSource, public std::enable_shared_from_this<WindowTickSource> {
 public:
  // `display`: the display to follow; none: the clock's main display.
  WindowTickSource(std::shared_ptr<FrameSwapClock> clock, std::optional<DisplayId> display);

  RefreshPeriod nominalRefreshPeriod() const override;
  std::optional<DisplayId> currentDisplay() const override;
  std::expected<void, DisplayTickError> setCurrentDisplay(DisplayId display) override;
  std::expected<void, DisplayTickError> setOutput(Output output) override;
  std::expected<void, DisplayTickError> start() override;
  std::expected<void, DisplayTickError> stop() override;
  bool isRunning() const override;

 private:
  friend class FrameSwapClock;
  // On the clock's loop: runs the output when started and following `display`.
  void tick(DisplayId display, MonotonicClock::time_point presentationTime);

  const std::shared_ptr<FrameSwapClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable callbackFinished_;
  // The following are guarded by mutex_.
  std::optional<DisplayId> display_;
  Output output_;
  bool running_ = false;
  bool inCallback_ = false;
};

class WindowTickSourceFactory final : public DisplayTickSourceFactory {
 public:
  explicit WindowTickSourceFactory(std::shared_ptr<FrameSwapClock> clock) : clock_(std::move(clock)) {}
  std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> create(std::optional<DisplayId> display) override;

 private:
  const std::shared_ptr<FrameSwapClock> clock_;
};

}  // namespace qel::platform
