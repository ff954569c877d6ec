#include "platform/runtime/run_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>

namespace qel::platform {

// Shared by the RunLoop object and, for a SerialQueue, its thread. Member
// order matters: delayed work and the asio timer die before the io_context
// that their handlers belong to.
struct RunLoop::Core {
  Core(const Clocks& clocks, bool real) : clocks(clocks), realTimers(real), timer(context) {}

  // Re-arms the single asio timer for the earliest deadline. Loop thread only.
  void rearm() {
    const auto next = timers->nextDeadline();
    if (!next) {
      if (armed) timer.cancel();
      armed.reset();
      return;
    }
    if (armed == next) return;
    armed = next;
    const auto wait = std::max(*next - clocks.monotonicNow(), Duration::zero());
    timer.expires_after(wait);
    const auto generation = ++armGeneration;
    // The handler runs only while the io_context runs, so `this` is alive.
    timer.async_wait([this, generation](std::error_code error) {
      if (error || generation != armGeneration) return;  // re-armed or cancelled meanwhile
      armed.reset();
      fireDue();
    });
  }

  void fireDue() {
    const auto now = clocks.monotonicNow();
    while (auto work = timers->popDue(now)) work();
    rearm();
  }

  void shutdown() {
    timers->clear();
    armed.reset();
    ++armGeneration;
    timer.cancel();
    context.stop();
  }

  const Clocks& clocks;
  const bool realTimers;
  asio::io_context context;
  asio::steady_timer timer;
  std::shared_ptr<TimerQueue> timers = TimerQueue::create();
  // Loop thread only.
  std::optional<MonotonicClock::time_point> armed;
  std::uint64_t armGeneration = 0;
};

RunLoop::RunLoop(const Clocks& clocks, bool realTimers)
    : clocks_(&clocks), core_(std::make_shared<Core>(clocks, realTimers)) {}

RunLoop::~RunLoop() {
  // Delayed work may own suspended coroutines whose destruction posts to the
  // io_context: drop it while the context is still whole.
  core_->timers->clear();
}

RunLoop::Executor RunLoop::executor() const { return core_->context.get_executor(); }

bool RunLoop::isCurrent() const { return executor().running_in_this_thread(); }

TimerHandle RunLoop::after(Duration delay, TimerQueue::Work work) {
  const auto deadline = saturatingAdd(clocks_->monotonicNow(), std::max(delay, Duration::zero()));
  auto handle = core_->timers->add(deadline, std::move(work));
  if (core_->realTimers) {
    // Posted handlers run only while the io_context runs, so the raw pointer
    // is alive whenever this runs.
    asio::dispatch(core_->context, [core = core_.get()] { core->rearm(); });
  }
  return handle;
}

bool RunLoop::driveUntil(const std::function<bool()>&) { return false; }

std::weak_ptr<const void> RunLoop::lifetime() const { return core_; }

asio::io_context& RunLoop::context() const { return core_->context; }

TimerQueue& RunLoop::timers() const { return *core_->timers; }

bool RunLoop::runOneDueTimer() {
  auto work = core_->timers->popDue(clocks_->monotonicNow());
  if (!work) return false;
  work();
  return true;
}

std::move_only_function<void()> RunLoop::shutdownJob() const {
  return [core = core_.get()] { core->shutdown(); };
}

std::shared_ptr<const void> RunLoop::keepAlive() const { return core_; }

}  // namespace qel::platform
