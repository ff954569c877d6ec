#include "platform/display/frame_swap_clock.hpp"

#include <algorithm>
#include <chrono>

namespace qel::platform {

namespace {

constexpr Duration kDefaultPeriod = std::chrono::nanoseconds(16'666'667);

Duration usablePeriod(Duration period) { return period > Duration::zero() ? period : kDefaultPeriod; }

}  // namespace

std::shared_ptr<FrameSwapClock> FrameSwapClock::create(RunLoop& loop) {
  return std::shared_ptr<FrameSwapClock>(new FrameSwapClock(loop));
}

FrameSwapClock::FrameSwapClock(RunLoop& loop) : loop_(loop) {}

FrameSwapClock::~FrameSwapClock() = default;

void FrameSwapClock::reportSwap(DisplayId display, MonotonicClock::time_point swapTime, Duration refreshPeriod) {
  loop_.post([weak = weak_from_this(), display, swapTime, period = usablePeriod(refreshPeriod)] {
    if (auto self = weak.lock()) self->onSwap(display, swapTime, period);
  });
}

FrameSwapClock::DrawId FrameSwapClock::addDraw(std::optional<DisplayId> display, std::function<void()> draw) {
  std::lock_guard lock(mutex_);
  const DrawId id = nextDrawId_++;
  draws_.emplace(id, Draw{display, std::move(draw)});
  return id;
}

void FrameSwapClock::removeDraw(DrawId id) {
  std::unique_lock lock(mutex_);
  draws_.erase(id);
  if (loop_.isCurrent()) return;
  drawFinished_.wait(lock, [&] { return runningDraw_ != id; });
}

std::optional<Duration> FrameSwapClock::refreshPeriod(DisplayId display) const {
  std::lock_guard lock(mutex_);
  const auto found = displays_.find(display);
  if (found == displays_.end()) return std::nullopt;
  return found->second.period;
}

std::optional<DisplayId> FrameSwapClock::mainDisplay() const {
  std::lock_guard lock(mutex_);
  return mainDisplay_;
}

void FrameSwapClock::addSource(const std::shared_ptr<WindowTickSource>& source) {
  std::lock_guard lock(mutex_);
  std::erase_if(sources_, [](const auto& weak) { return weak.expired(); });
  sources_.push_back(source);
}

void FrameSwapClock::onSwap(DisplayId display, MonotonicClock::time_point swapTime, Duration period) {
  bool tickNow = false;
  std::uint64_t generation = 0;
  Duration untilBoundary{};
  {
    std::lock_guard lock(mutex_);
    if (!mainDisplay_) mainDisplay_ = display;
    auto& state = displays_[display];
    state.period = period;
    state.lastSwap = swapTime;
    generation = ++state.swapGeneration;
    // Swaps closer than three quarters of a period to the last tick come
    // from a server without a vertical blank: wait for the boundary.
    const bool early = state.lastTick && swapTime - *state.lastTick < period * 3 / 4;
    if (!early) {
      tickNow = true;
      state.lastTick = swapTime;
      state.pendingSwap.reset();
    } else {
      state.pendingSwap = swapTime;
      untilBoundary = std::max(Duration::zero(), *state.lastTick + period - loop_.clocks().monotonicNow());
      if (state.boundaryScheduled) return;
      state.boundaryScheduled = true;
    }
  }
  if (tickNow) {
    tick(display, swapTime, period);
    armWatchdog(display, generation, period * 2);
    return;
  }
  loop_.after(untilBoundary, [weak = weak_from_this(), display, generation] {
    if (auto self = weak.lock()) self->onBoundary(display, generation);
  });
}

void FrameSwapClock::onBoundary(DisplayId display, std::uint64_t /*generation*/) {
  MonotonicClock::time_point boundary;
  Duration period{};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto& state = displays_[display];
    state.boundaryScheduled = false;
    if (!state.pendingSwap || !state.lastTick) return;
    period = state.period;
    boundary = *state.lastTick + period;
    state.lastTick = boundary;
    state.pendingSwap.reset();
    generation = state.swapGeneration;
  }
  tick(display, boundary, period);
  armWatchdog(display, generation, period * 2);
}

void FrameSwapClock::armWatchdog(DisplayId display, std::uint64_t generation, Duration delay) {
  loop_.after(delay, [weak = weak_from_this(), display, generation] {
    if (auto self = weak.lock()) self->onSilence(display, generation);
  });
}

void FrameSwapClock::onSilence(DisplayId display, std::uint64_t generation) {
  MonotonicClock::time_point now = loop_.clocks().monotonicNow();
  Duration period{};
  {
    std::lock_guard lock(mutex_);
    auto& state = displays_[display];
    // A swap since then has taken over.
    if (state.swapGeneration != generation) return;
    period = state.period;
    state.lastTick = now;
  }
  // Our own refresh: presented a period from now.
  tick(display, now, period);
  armWatchdog(display, generation, period);
}

void FrameSwapClock::tick(DisplayId display, MonotonicClock::time_point swapTime, Duration period) {
  std::vector<std::shared_ptr<WindowTickSource>> sources;
  std::vector<DrawId> drawIds;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : sources_) {
      if (auto source = weak.lock()) sources.push_back(std::move(source));
    }
    for (const auto& [id, draw] : draws_) {
      if (!draw.display || *draw.display == display) drawIds.push_back(id);
    }
  }
  const auto presentation = swapTime + period;
  for (const auto& source : sources) source->tick(display, presentation);
  for (const DrawId id : drawIds) {
    std::function<void()> draw;
    {
      std::lock_guard lock(mutex_);
      const auto found = draws_.find(id);
      if (found == draws_.end()) continue;
      draw = found->second.draw;
      runningDraw_ = id;
    }
    draw();
    {
      std::lock_guard lock(mutex_);
      runningDraw_.reset();
    }
    drawFinished_.notify_all();
  }
}

// ---- WindowTickSource -------------------------------------------------------

WindowTickSource::WindowTickSource(std::shared_ptr<FrameSwapClock> clock, std::optional<DisplayId> display)
    : clock_(std::move(clock)), display_(display) {}

RefreshPeriod WindowTickSource::nominalRefreshPeriod() const {
  const auto display = currentDisplay();
  const auto period = display ? clock_->refreshPeriod(*display) : std::nullopt;
  if (!period) return RefreshPeriod{};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*period).count();
  return RefreshPeriod{micros, 1'000'000, micros <= 0};
}

std::optional<DisplayId> WindowTickSource::currentDisplay() const {
  {
    std::lock_guard lock(mutex_);
    if (display_) return display_;
  }
  return clock_->mainDisplay();
}

std::expected<void, DisplayTickError> WindowTickSource::setCurrentDisplay(DisplayId display) {
  std::lock_guard lock(mutex_);
  display_ = display;
  return {};
}

std::expected<void, DisplayTickError> WindowTickSource::setOutput(Output output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
  return {};
}

std::expected<void, DisplayTickError> WindowTickSource::start() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  clock_->addSource(shared_from_this());
  return {};
}

std::expected<void, DisplayTickError> WindowTickSource::stop() {
  std::unique_lock lock(mutex_);
  running_ = false;
  // Like a hardware link: no callback is running once stop() returns.
  callbackFinished_.wait(lock, [&] { return !inCallback_; });
  return {};
}

bool WindowTickSource::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void WindowTickSource::tick(DisplayId display, MonotonicClock::time_point presentationTime) {
  Output output;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !output_) return;
    // A source without a display of its own follows the main one.
    const auto followed = display_ ? display_ : clock_->mainDisplay();
    if (followed != display) return;
    output = output_;
    inCallback_ = true;
  }
  output(presentationTime);
  {
    std::lock_guard lock(mutex_);
    inCallback_ = false;
  }
  callbackFinished_.notify_all();
}

std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> WindowTickSourceFactory::create(
    std::optional<DisplayId> display) {
  return std::make_shared<WindowTickSource>(clock_, display);
}

}  // namespace qel::platform
