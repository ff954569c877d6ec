#include "media/system_display_link_provider.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/display_fallback_timer.hpp"
#include "media/host_time.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

namespace {

constexpr int kDisplayLinkRetargetRank = 1100;
constexpr int kDisplayLinkStateRank = 1110;

constexpr double kDisplayLinkFallbackRate = 60.0;
constexpr auto kDisplayLinkFallbackPeriod = std::chrono::milliseconds(16);
constexpr auto kDisplayLinkWatchdogDelay = std::chrono::milliseconds(500);
void eraseDisplayLinkTickId(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  const auto found = std::ranges::find(ids, id);
  if (found != ids.end()) ids.erase(found);
}

}  // namespace

DisplayLinkQueues DisplayLinkQueues::shared() {
  // Never destroyed: ticks and deferred stops may be pending at exit.
  static auto* const ticks = new platform::SerialQueue("qel.media.display-link", "display-link");
  static auto* const deferredStops = new platform::SerialQueue("qel.media.display-link.deferred-stop", "display-stop");
  return {*ticks, *deferredStops};
}

double refreshRateOf(const platform::RefreshPeriod& period) {
  if (period.indefinite || period.value < 1 || period.scale <= 0) return kDisplayLinkFallbackRate;
  return static_cast<double>(period.scale) / static_cast<double>(period.value);
}

struct SystemDisplayLinkProvider::Core : std::enable_shared_from_this<Core> {
  using SharedCallback = std::shared_ptr<const FrameCallback>;

  Core(std::shared_ptr<platform::DisplayTickSourceFactory> sources, DisplayLinkQueues queues,
       std::optional<platform::DisplayId> display)
      : sources(std::move(sources)),
        tickLoop(queues.ticks),
        stopLoop(queues.deferredStops),
        clocks(queues.ticks.clocks()),
        displayId(display) {}

  platform::MediaTime hostNow() const { return media::hostNow(clocks); }

  void start();
  void stop();
  void setDisplay(platform::DisplayId display);

  void startFailed(std::uint64_t generation);
  void watchdog(std::uint64_t generation);
  void startFallbackTimer(std::uint64_t generation);
  void sourceTick(const platform::DisplayTickSource* source, std::optional<platform::MonotonicClock::time_point> when);
  void fallbackTick(std::uint64_t generation);
  // Runs the handler a tick registered (if any), unlocked, then unregisters.
  void finishTick(std::unique_lock<platform::OrderedMutex>& lock, const SharedCallback& handler, std::uint64_t id);
  std::uint64_t registerTickLocked();

  const std::shared_ptr<platform::DisplayTickSourceFactory> sources;
  platform::RunLoop& tickLoop;
  platform::RunLoop& stopLoop;
  const platform::Clocks& clocks;
  const std::optional<platform::DisplayId> displayId;

  // Serialises setDisplay(); always taken before `mutex`.
  platform::OrderedMutex retargetLock{kDisplayLinkRetargetRank, "display link retarget"};
  platform::OrderedMutex mutex{kDisplayLinkStateRank, "display link state"};
  // Notified at the end of every tick, so stop() can wait for handlers.
  std::condition_variable_any tickEnded;

  // All fields below are guarded by `mutex`.
  SharedCallback frameCallback;
  double refreshRate = kDisplayLinkFallbackRate;
  std::optional<platform::MediaTime> targetTime;  // the latest source tick's refresh time
  std::shared_ptr<platform::DisplayTickSource> link;
  std::optional<platform::DisplayId> preferredDisplay;
  std::optional<platform::DisplayId> appliedDisplay;
  std::shared_ptr<DisplayFallbackTimer> fallbackTimer;
  std::uint64_t callbackCount = 0;    // ticks since the last start (wraps)
  std::uint64_t startGeneration = 0;  // every start and stop (wraps)
  bool isStarting = false;
  std::uint64_t nextCallbackId = 0;
  std::vector<std::uint64_t> activeCallbackIds;
  // A thread has an entry only while a tick's handler runs on it.
  std::unordered_map<std::thread::id, std::vector<std::uint64_t>> callbackIdsByThread;
};

void SystemDisplayLinkProvider::Core::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    if (link || isStarting || fallbackTimer) return;
    isStarting = true;
    callbackCount = 0;
    generation = ++startGeneration;
  }

  auto created = sources->create(displayId);
  if (!created || !*created) return startFailed(generation);
  auto source = std::move(*created);

  std::optional<platform::DisplayId> preferred;
  {
    std::lock_guard lock(mutex);
    preferred = preferredDisplay;
  }
  if (preferred) (void)source->setCurrentDisplay(*preferred);

  auto output = [weak = weak_from_this(),
                 raw = source.get()](std::optional<platform::MonotonicClock::time_point> when) {
    if (const auto core = weak.lock()) core->sourceTick(raw, when);
  };
  if (!source->setOutput(std::move(output)) || !source->start()) return startFailed(generation);

  const double rate = refreshRateOf(source->nominalRefreshPeriod());
  {
    std::unique_lock lock(mutex);
    if (!isStarting || startGeneration != generation) {
      // A stop or another start came in while the source was being made.
      lock.unlock();
      (void)source->stop();
      return;
    }
    isStarting = false;
    link = source;
    refreshRate = rate;
    appliedDisplay = source->currentDisplay();
    preferred = preferredDisplay;
  }
  if (preferred) setDisplay(*preferred);
  tickLoop.after(kDisplayLinkWatchdogDelay, [weak = weak_from_this(), generation] {
    if (const auto core = weak.lock()) core->watchdog(generation);
  });
}

void SystemDisplayLinkProvider::Core::startFailed(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex);
    if (!isStarting || startGeneration != generation) return;
    isStarting = false;
  }
  startFallbackTimer(generation);
}

void SystemDisplayLinkProvider::Core::watchdog(std::uint64_t generation) {
  std::shared_ptr<platform::DisplayTickSource> silent;
  {
    std::lock_guard lock(mutex);
    if (startGeneration != generation || callbackCount != 0 || !link) return;
    silent = std::move(link);
    link.reset();
  }
  (void)silent->stop();
  startFallbackTimer(generation);
}

void SystemDisplayLinkProvider::Core::startFallbackTimer(std::uint64_t generation) {
  auto timer =
      DisplayFallbackTimer::create(tickLoop, kDisplayLinkFallbackPeriod,
                                   [weak = weak_from_this(), generation](platform::MonotonicClock::time_point) {
                                     if (const auto core = weak.lock()) core->fallbackTick(generation);
                                   });
  {
    std::lock_guard lock(mutex);
    if (startGeneration != generation || link || fallbackTimer || isStarting) return;
    refreshRate = kDisplayLinkFallbackRate;
    fallbackTimer = timer;
  }
  // A stop() that took the timer out meanwhile has cancelled it, and a
  // cancelled timer does not start.
  timer->start();
}

std::uint64_t SystemDisplayLinkProvider::Core::registerTickLocked() {
  const auto id = ++nextCallbackId;
  activeCallbackIds.push_back(id);
  callbackIdsByThread[std::this_thread::get_id()].push_back(id);
  return id;
}

void SystemDisplayLinkProvider::Core::finishTick(std::unique_lock<platform::OrderedMutex>& lock,
                                                 const SharedCallback& handler, std::uint64_t id) {
  lock.unlock();
  if (handler) (*handler)();
  lock.lock();
  if (handler) {
    eraseDisplayLinkTickId(activeCallbackIds, id);
    const auto thread = callbackIdsByThread.find(std::this_thread::get_id());
    if (thread != callbackIdsByThread.end()) {
      eraseDisplayLinkTickId(thread->second, id);
      if (thread->second.empty()) callbackIdsByThread.erase(thread);
    }
  }
  lock.unlock();
  tickEnded.notify_all();
}

void SystemDisplayLinkProvider::Core::sourceTick(const platform::DisplayTickSource* source,
                                                 std::optional<platform::MonotonicClock::time_point> when) {
  std::unique_lock lock(mutex);
  // A tick from a source that is no longer the running one is ignored.
  if (!link || link.get() != source) return;
  targetTime.reset();
  if (when) targetTime = hostTimeOf(*when);
  ++callbackCount;
  const auto handler = frameCallback && *frameCallback ? frameCallback : nullptr;
  const auto id = handler ? registerTickLocked() : 0;
  finishTick(lock, handler, id);
}

void SystemDisplayLinkProvider::Core::fallbackTick(std::uint64_t generation) {
  std::unique_lock lock(mutex);
  if (startGeneration != generation || !fallbackTimer) return;
  targetTime.reset();  // the timer knows no refresh time: targetTimestamp() is "now"
  ++callbackCount;
  const auto handler = frameCallback && *frameCallback ? frameCallback : nullptr;
  const auto id = handler ? registerTickLocked() : 0;
  finishTick(lock, handler, id);
}

void SystemDisplayLinkProvider::Core::stop() {
  std::shared_ptr<platform::DisplayTickSource> source;
  std::shared_ptr<DisplayFallbackTimer> timer;
  bool insideTick = false;
  std::vector<std::uint64_t> running;
  {
    std::lock_guard lock(mutex);
    ++startGeneration;
    isStarting = false;
    source = std::move(link);
    link.reset();
    timer = std::move(fallbackTimer);
    fallbackTimer.reset();
    appliedDisplay.reset();
    targetTime.reset();
    insideTick = callbackIdsByThread.contains(std::this_thread::get_id());
    if (!insideTick) running = activeCallbackIds;
  }

  if (source) {
    if (insideTick) {
      // Stopping a source from inside its own tick would wait for that very
      // tick: stop it elsewhere, keeping it and this state alive until then.
      stopLoop.post([source, owner = shared_from_this()] { (void)source->stop(); });
    } else {
      (void)source->stop();
    }
  }
  if (timer) timer->cancel();
  if (insideTick || running.empty()) return;

  std::unique_lock lock(mutex);
  tickEnded.wait(lock, [&] {
    return std::ranges::none_of(
        running, [&](std::uint64_t id) { return std::ranges::find(activeCallbackIds, id) != activeCallbackIds.end(); });
  });
}

void SystemDisplayLinkProvider::Core::setDisplay(platform::DisplayId display) {
  std::lock_guard retarget(retargetLock);
  std::shared_ptr<platform::DisplayTickSource> source;
  {
    std::lock_guard lock(mutex);
    preferredDisplay = display;
    if (appliedDisplay == display) return;
    source = link;
  }
  // Without a running source the next start applies the preference.
  if (!source) return;
  if (!source->setCurrentDisplay(display)) return;  // the previous display and rate stay in force
  const double rate = refreshRateOf(source->nominalRefreshPeriod());
  std::lock_guard lock(mutex);
  if (link != source) return;
  appliedDisplay = display;
  refreshRate = rate;
}

SystemDisplayLinkProvider::SystemDisplayLinkProvider(std::shared_ptr<platform::DisplayTickSourceFactory> sources,
                                                     DisplayLinkQueues queues,
                                                     std::optional<platform::DisplayId> display)
    : core_(std::make_shared<Core>(std::move(sources), queues, display)) {}

SystemDisplayLinkProvider::~SystemDisplayLinkProvider() {
  core_->stop();
  Core::SharedCallback handler;
  {
    std::lock_guard lock(core_->mutex);
    handler = std::move(core_->frameCallback);
    core_->frameCallback.reset();
  }
  // The handler's captures are released here, with no lock held.
}

DisplayLinkProvider::FrameCallback SystemDisplayLinkProvider::frameCallback() const {
  std::lock_guard lock(core_->mutex);
  return core_->frameCallback ? *core_->frameCallback : FrameCallback{};
}

void SystemDisplayLinkProvider::setFrameCallback(FrameCallback callback) {
  auto replacement = callback ? std::make_shared<const FrameCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(core_->mutex);
  std::swap(core_->frameCallback, replacement);
  // The replaced handler outlives the lock until `replacement` goes: a tick
  // that copied it may still be running it.
}

void SystemDisplayLinkProvider::modifyFrameCallback(const std::function<void(FrameCallback&)>& change) {
  Core::SharedCallback replaced;
  std::lock_guard lock(core_->mutex);
  FrameCallback callback = core_->frameCallback ? *core_->frameCallback : FrameCallback{};
  change(callback);
  replaced = std::move(core_->frameCallback);
  core_->frameCallback = callback ? std::make_shared<const FrameCallback>(std::move(callback)) : nullptr;
}

double SystemDisplayLinkProvider::refreshRate() const {
  std::lock_guard lock(core_->mutex);
  return core_->refreshRate;
}

platform::MediaTime SystemDisplayLinkProvider::targetTimestamp() const {
  const auto now = core_->hostNow();
  std::lock_guard lock(core_->mutex);
  return core_->targetTime ? platform::MediaTime::maximum(now, *core_->targetTime) : now;
}

void SystemDisplayLinkProvider::start() { core_->start(); }

void SystemDisplayLinkProvider::stop() { core_->stop(); }

void SystemDisplayLinkProvider::setDisplay(platform::DisplayId display) { core_->setDisplay(display); }

std::shared_ptr<DisplayLinkProvider> makeDisplayLinkProvider(
    std::shared_ptr<platform::DisplayTickSourceFactory> sources) {
  return std::make_shared<SystemDisplayLinkProvider>(std::move(sources), DisplayLinkQueues::shared());
}

}  // namespace qel::media
