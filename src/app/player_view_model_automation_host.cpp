/*
 * Answers local automation's questions and passes its commands on by calling straight into the
 * view model, keeping no state of its own. The main state and the session state are read without a
 * lock, so these calls belong on the main loop.
 */
#include "app/player_view_model_automation_host.hpp"

#include <utility>

#include "media/bounded_async_frame_queue.hpp"

namespace qel::app {

PlayerPublishedState& PlayerViewModel::AutomationHost::published() { return model_.published(); }

media::BoundedAsyncFrameQueue::Snapshot PlayerViewModel::AutomationHost::decodeQueueSnapshot() const {
  return model_.videoDecodeQueue().snapshot();
}

std::optional<platform::WallClock::time_point> PlayerViewModel::AutomationHost::diagnosticReportAt() const {
  return model_.mainState().diagnosticReportAt;
}

core::QELJSONValue PlayerViewModel::AutomationHost::observedDecodedFormat() const {
  return model_.mainState().diagnosticsDecodedFormat;
}

// Held means the session stores an activity object; a null pointer counts as not held.
bool PlayerViewModel::AutomationHost::mediaSessionActivityHeld() const {
  return model_.session().state().mediaSessionActivity != nullptr;
}

std::shared_ptr<core::SessionDiagnostics> PlayerViewModel::AutomationHost::diagnostics() const {
  return model_.diagnostics();
}

void PlayerViewModel::AutomationHost::connect() { model_.connect(); }

void PlayerViewModel::AutomationHost::disconnect() { model_.disconnect(); }

// The caller gets its own copy of the optional, which is empty when the session stores no
// connection task.
std::optional<platform::Task<void>> PlayerViewModel::AutomationHost::joinTask() const {
  return model_.session().state().connectionTask;
}

void PlayerViewModel::AutomationHost::setRequestedAudioDelay(double milliseconds) {
  model_.audioRoad().setRequestedAudioDelay(milliseconds);
}

void PlayerViewModel::AutomationHost::setBenchTraceSink(std::shared_ptr<core::QELBenchTraceSink> sink) {
  // The new sink replaces the former one, and a null sink is stored as it is.
  model_.mainState().benchTraceSink = std::move(sink);
}

}  // namespace qel::app
