// Coalesces a DeckLink input's signal-format changes before they restart
// capture: a settling source may report a change of mode, then of colour
// format, then of bit depth, and each restart takes the card a moment.
//
// Only the latest pending change is kept; changes run on the bridge's
// control queue, at most one every 500 ms; a failing change is retried, and
// after three failures in a row the coalescer cancels itself and calls its
// failure action once with the last error. A success resets the count; a
// newer submission does not.
//
// Threads: create, submit and cancel on the control queue; every run and
// the failure action happen there too, so the fields need no lock. The
// timer holds the coalescer weakly: once released it runs nothing. The
// queue must outlive the coalescer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/base/bridge_error.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::capture {

class QELInputFormatChanges : public std::enable_shared_from_this<QELInputFormatChanges> {
 public:
  // One change: none on success, the error on failure.
  using Action = std::function<std::optional<BridgeError>()>;
  using Failed = std::function<void(const BridgeError&)>;

  static constexpr platform::Duration kMinimumInterval = std::chrono::milliseconds(500);
  static constexpr std::uint32_t kFailuresBeforeGivingUp = 3;

  static std::shared_ptr<QELInputFormatChanges> create(platform::RunLoop& queue, Failed failed);
  ~QELInputFormatChanges();
  QELInputFormatChanges(const QELInputFormatChanges&) = delete;
  QELInputFormatChanges& operator=(const QELInputFormatChanges&) = delete;

  // Replaces any pending change and arms the timer for the earliest time a
  // change may run. Does nothing after cancel.
  void submit(Action action);
  // Runs the pending change; what the timer calls.
  void applyLatest();
  // Drops the timer and the pending change for good.
  void cancel();

 private:
  struct Token {};

 public:
  QELInputFormatChanges(Token, platform::RunLoop& queue, Failed failed);

 private:
  void arm();

  platform::RunLoop& queue_;
  bool timerExists_ = true;
  platform::TimerHandle timer_;
  platform::MonotonicClock::time_point nextAttempt_{};  // the epoch: "now" at first
  std::optional<Action> latest_;
  Failed failed_;
  std::uint32_t failures_ = 0;
};

}  // namespace qel::capture
