/*
 * Holds one pending change and a one-shot timer that runs it. submit stores and arms; applyLatest
 * runs the change, then drops it on success or arms again on failure. Each attempt, good or bad,
 * moves nextAttempt_ to kMinimumInterval after its end, and arm waits out the remainder.
 */
#include "capture/decklink/qel_input_format_changes.hpp"

#include <algorithm>
#include <utility>

namespace qel::capture {

std::shared_ptr<QELInputFormatChanges> QELInputFormatChanges::create(platform::RunLoop& queue, Failed failed) {
  return std::make_shared<QELInputFormatChanges>(Token{}, queue, std::move(failed));
}

QELInputFormatChanges::QELInputFormatChanges(Token, platform::RunLoop& queue, Failed failed)
    : queue_(queue), failed_(std::move(failed)) {}

QELInputFormatChanges::~QELInputFormatChanges() { timer_.cancel(); }

void QELInputFormatChanges::submit(Action action) {
  if (!timerExists_) return;
  latest_ = std::move(action);
  arm();
}

void QELInputFormatChanges::arm() {
  timer_.cancel();
  // An attempt already due gives a negative difference, raised to zero; one due in 300 ms waits
  // 300 ms.
  const auto delay = std::max(platform::Duration::zero(), nextAttempt_ - queue_.clocks().monotonicNow());
  timer_ = queue_.after(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->applyLatest();
  });
}

void QELInputFormatChanges::applyLatest() {
  if (!latest_) return;
  // A copy: the action may submit a newer change while it runs.
  const Action action = *latest_;
  // An empty action counts as a success.
  const std::optional<BridgeError> error = action ? action() : std::nullopt;
  nextAttempt_ = queue_.clocks().monotonicNow() + kMinimumInterval;
  if (!error) {
    latest_.reset();
    failures_ = 0;
    return;
  }
  if (++failures_ >= kFailuresBeforeGivingUp) {
    latest_.reset();
    failures_ = 0;
    // Cancelled before the report, so nothing submitted from inside the
    // failure action runs.
    const Failed failed = failed_;
    cancel();
    if (failed) failed(*error);
    return;
  }
  // The action may have called cancel while it ran; then no retry is armed.
  if (timerExists_) arm();
}

void QELInputFormatChanges::cancel() {
  timer_.cancel();
  timerExists_ = false;
  latest_.reset();
}

}  // namespace qel::capture
