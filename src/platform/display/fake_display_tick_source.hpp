// Display refresh ticks on a run loop, for tests: a ManualExecutor gives
// ticks on virtual time.
//
// A fake display ticks on an exact rational grid (period value / scale
// seconds from the moment it starts, so 59.94 Hz does not drift), each tick
// woken up to ± `jitter` off its grid time and reporting the next grid time
// as the coming refresh's presentation time. Behaviours a display link can
// show are switches: a source that never ticks, creation, start or retarget
// failing, ticks without a host time.
//
// Like a hardware link, stop() from another thread waits for a running
// callback; from inside the callback it would wait on itself, so the fake
// refuses it, counts it (stopsInsideOwnCallback) and carries on ticking.
//
// Threads: ticks run on the loop's thread; every member may be called from
// any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/display/display_tick_source.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

struct FakeDisplay {
  DisplayId id;
  // What the source reports as the nominal period.
  RefreshPeriod nominal{1, 60, false};
  // How often it really ticks (value / scale seconds); zero: as `nominal`
  // says, or 60 Hz when that is indefinite.
  std::int64_t tickValue = 0;
  std::int32_t tickScale = 0;
};

struct FakeDisplayBehaviour {
  Duration jitter{0};  // each wake-up lands uniformly within ± this of its grid time
  std::uint64_t seed = 1;
  bool silent = false;  // starts, but never ticks
  bool failStart = false;
  bool failRetarget = false;
  bool reportsHostTime = true;  // false: ticks carry no presentation time
};

class FakeDisplayTickSource final : public DisplayTickSource,
                                    public std::enable_shared_from_this<FakeDisplayTickSource> {
 public:
  // `displays` must not be empty; the source starts on `initial` (index).
  FakeDisplayTickSource(RunLoop& loop, std::vector<FakeDisplay> displays, std::size_t initial,
                        FakeDisplayBehaviour behaviour);
  ~FakeDisplayTickSource() override;

  RefreshPeriod nominalRefreshPeriod() const override;
  std::optional<DisplayId> currentDisplay() const override;
  std::expected<void, DisplayTickError> setCurrentDisplay(DisplayId display) override;
  std::expected<void, DisplayTickError> setOutput(Output output) override;
  std::expected<void, DisplayTickError> start() override;
  std::expected<void, DisplayTickError> stop() override;
  bool isRunning() const override;

  std::uint64_t ticksDelivered() const;
  std::uint64_t starts() const;
  std::uint64_t stops() const;
  // setCurrentDisplay() calls that moved the source.
  std::uint64_t retargets() const;
  // stop() calls refused because they came from inside the output callback.
  std::uint64_t stopsInsideOwnCallback() const;
  // The thread the last stop() that took effect ran on.
  std::thread::id lastStopThread() const;

 private:
  void scheduleLocked(std::uint64_t index);
  void tick(std::uint64_t generation, std::uint64_t index);
  Duration gridOffsetLocked(std::uint64_t index) const;

  RunLoop& loop_;
  mutable std::mutex mutex_;
  std::condition_variable callbackDone_;
  // All fields below are guarded by mutex_.
  std::vector<FakeDisplay> displays_;
  std::size_t current_;
  FakeDisplayBehaviour behaviour_;
  std::mt19937_64 random_;
  Output output_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  MonotonicClock::time_point origin_{};
  TimerHandle timer_;
  std::optional<std::thread::id> callbackThread_;
  std::uint64_t ticksDelivered_ = 0;
  std::uint64_t starts_ = 0;
  std::uint64_t stops_ = 0;
  std::uint64_t retargets_ = 0;
  std::uint64_t stopsInsideOwnCallback_ = 0;
  std::thread::id lastStopThread_;
};

class FakeDisplayTickSourceFactory final : public DisplayTickSourceFactory {
 public:
  FakeDisplayTickSourceFactory(RunLoop& loop, std::vector<FakeDisplay> displays, FakeDisplayBehaviour behaviour = {});

  std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> create(std::optional<DisplayId> display) override;

  // Switches and hooks, set by the test before the code under test runs.
  bool failCreate = false;
  // Runs inside create(), before the source is handed out.
  std::function<void()> duringCreate;

  std::size_t created() const;
  // The most recently created source, if it still exists.
  std::shared_ptr<FakeDisplayTickSource> last() const;

 private:
  RunLoop& loop_;
  std::vector<FakeDisplay> displays_;
  FakeDisplayBehaviour behaviour_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t created_ = 0;
  std::weak_ptr<FakeDisplayTickSource> last_;
};

}  // namespace qel::platform
