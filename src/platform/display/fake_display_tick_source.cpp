#include "platform/display/fake_display_tick_source.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/data/int128.hpp"

namespace qel::platform {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// The period a fake display really ticks at, as value / scale seconds.
std::pair<std::int64_t, std::int32_t> fakeTickPeriod(const FakeDisplay& display) {
  if (display.tickValue > 0 && display.tickScale > 0) return {display.tickValue, display.tickScale};
  const auto& nominal = display.nominal;
  if (!nominal.indefinite && nominal.value > 0 && nominal.scale > 0) return {nominal.value, nominal.scale};
  return {1, 60};
}

}  // namespace

FakeDisplayTickSource::FakeDisplayTickSource(RunLoop& loop, std::vector<FakeDisplay> displays, std::size_t initial,
                                             FakeDisplayBehaviour behaviour)
    : loop_(loop),
      displays_(std::move(displays)),
      current_(std::min(initial, displays_.empty() ? 0 : displays_.size() - 1)),
      behaviour_(behaviour),
      random_(behaviour.seed) {
  assert(!displays_.empty());
}

FakeDisplayTickSource::~FakeDisplayTickSource() {
  // A tick keeps the source alive while it runs, so none is running here.
  std::lock_guard lock(mutex_);
  running_ = false;
  timer_.cancel();
}

RefreshPeriod FakeDisplayTickSource::nominalRefreshPeriod() const {
  std::lock_guard lock(mutex_);
  return displays_[current_].nominal;
}

std::optional<DisplayId> FakeDisplayTickSource::currentDisplay() const {
  std::lock_guard lock(mutex_);
  return displays_[current_].id;
}

std::expected<void, DisplayTickError> FakeDisplayTickSource::setCurrentDisplay(DisplayId display) {
  std::lock_guard lock(mutex_);
  if (behaviour_.failRetarget) return std::unexpected(DisplayTickError::retargetFailed);
  const auto found = std::ranges::find(displays_, display, &FakeDisplay::id);
  if (found == displays_.end()) return std::unexpected(DisplayTickError::noSuchDisplay);
  current_ = static_cast<std::size_t>(found - displays_.begin());
  ++retargets_;
  if (running_) {
    // The new display's refreshes start a grid of their own from now.
    ++generation_;
    timer_.cancel();
    origin_ = loop_.clocks().monotonicNow();
    scheduleLocked(1);
  }
  return {};
}

std::expected<void, DisplayTickError> FakeDisplayTickSource::setOutput(Output output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
  return {};
}

std::expected<void, DisplayTickError> FakeDisplayTickSource::start() {
  std::lock_guard lock(mutex_);
  if (behaviour_.failStart) return std::unexpected(DisplayTickError::startFailed);
  if (running_) return {};
  running_ = true;
  ++generation_;
  ++starts_;
  origin_ = loop_.clocks().monotonicNow();
  scheduleLocked(1);
  return {};
}

std::expected<void, DisplayTickError> FakeDisplayTickSource::stop() {
  std::unique_lock lock(mutex_);
  if (callbackThread_ == std::this_thread::get_id()) {
    ++stopsInsideOwnCallback_;
    return std::unexpected(DisplayTickError::stopFailed);
  }
  if (running_) ++stops_;
  running_ = false;
  ++generation_;
  timer_.cancel();
  lastStopThread_ = std::this_thread::get_id();
  callbackDone_.wait(lock, [this] { return !callbackThread_.has_value(); });
  return {};
}

bool FakeDisplayTickSource::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t FakeDisplayTickSource::ticksDelivered() const {
  std::lock_guard lock(mutex_);
  return ticksDelivered_;
}

std::uint64_t FakeDisplayTickSource::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::uint64_t FakeDisplayTickSource::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

std::uint64_t FakeDisplayTickSource::retargets() const {
  std::lock_guard lock(mutex_);
  return retargets_;
}

std::uint64_t FakeDisplayTickSource::stopsInsideOwnCallback() const {
  std::lock_guard lock(mutex_);
  return stopsInsideOwnCallback_;
}

std::thread::id FakeDisplayTickSource::lastStopThread() const {
  std::lock_guard lock(mutex_);
  return lastStopThread_;
}

Duration FakeDisplayTickSource::gridOffsetLocked(std::uint64_t index) const {
  const auto [value, scale] = fakeTickPeriod(displays_[current_]);
  const Int128 nanoseconds = static_cast<Int128>(index) * value * kNanosecondsPerSecond / scale;
  return Duration(static_cast<Duration::rep>(nanoseconds));
}

void FakeDisplayTickSource::scheduleLocked(std::uint64_t index) {
  if (behaviour_.silent) return;
  auto wake = origin_ + gridOffsetLocked(index);
  if (behaviour_.jitter > Duration::zero()) {
    std::uniform_int_distribution<Duration::rep> spread(-behaviour_.jitter.count(), behaviour_.jitter.count());
    wake += Duration(spread(random_));
  }
  const auto delay = wake - loop_.clocks().monotonicNow();
  timer_ = loop_.after(delay, [weak = weak_from_this(), generation = generation_, index] {
    if (const auto self = weak.lock()) self->tick(generation, index);
  });
}

void FakeDisplayTickSource::tick(std::uint64_t generation, std::uint64_t index) {
  Output output;
  std::optional<MonotonicClock::time_point> presentation;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;
    if (behaviour_.reportsHostTime) presentation = origin_ + gridOffsetLocked(index + 1);
    output = output_;
    callbackThread_ = std::this_thread::get_id();
    ++ticksDelivered_;
  }
  if (output) output(presentation);
  std::lock_guard lock(mutex_);
  callbackThread_.reset();
  callbackDone_.notify_all();
  if (running_ && generation == generation_) scheduleLocked(index + 1);
}

FakeDisplayTickSourceFactory::FakeDisplayTickSourceFactory(RunLoop& loop, std::vector<FakeDisplay> displays,
                                                           FakeDisplayBehaviour behaviour)
    : loop_(loop), displays_(std::move(displays)), behaviour_(behaviour) {}

std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> FakeDisplayTickSourceFactory::create(
    std::optional<DisplayId> display) {
  if (duringCreate) duringCreate();
  if (failCreate || displays_.empty()) return std::unexpected(DisplayTickError::unavailable);
  std::size_t initial = 0;
  if (display) {
    const auto found = std::ranges::find(displays_, *display, &FakeDisplay::id);
    if (found == displays_.end()) return std::unexpected(DisplayTickError::noSuchDisplay);
    initial = static_cast<std::size_t>(found - displays_.begin());
  }
  std::lock_guard lock(mutex_);
  auto behaviour = behaviour_;
  behaviour.seed += created_;
  auto source = std::make_shared<FakeDisplayTickSource>(loop_, displays_, initial, behaviour);
  ++created_;
  last_ = source;
  return source;
}

std::size_t FakeDisplayTickSourceFactory::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::shared_ptr<FakeDisplayTickSource> FakeDisplayTickSourceFactory::last() const {
  std::lock_guard lock(mutex_);
  return last_.lock();
}

}  // namespace qel::platform
