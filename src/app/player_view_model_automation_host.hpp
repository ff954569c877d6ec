// Local automation's and the bench harness's way back to the view model:
// the published state, the status figures kept on the main loop and the
// session, the join and disconnect, the audio delay and the trace writer.
// A reference is enough: the view model lets the automation go before it
// lets this go, and the service's handlers reach the automation only while
// the view model lives.
#pragma once

#include <memory>
#include <optional>

#include "app/automation/player_automation_host.hpp"
#include "app/player_view_model_internal.hpp"

namespace qel::app {

class PlayerViewModel::AutomationHost final : public PlayerAutomationHost {
 public:
  explicit AutomationHost(PlayerViewModel& model) : model_(model) {}

  PlayerPublishedState& published() override;
  media::BoundedAsyncFrameQueue::Snapshot decodeQueueSnapshot() const override;
  std::optional<platform::WallClock::time_point> diagnosticReportAt() const override;
  core::QELJSONValue observedDecodedFormat() const override;
  bool mediaSessionActivityHeld() const override;
  std::shared_ptr<core::SessionDiagnostics> diagnostics() const override;

  void connect() override;
  void disconnect() override;
  std::optional<platform::Task<void>> joinTask() const override;
  void setRequestedAudioDelay(double milliseconds) override;
  void setBenchTraceSink(std::shared_ptr<core::QELBenchTraceSink> sink) override;

 private:
  PlayerViewModel& model_;
};

}  // namespace qel::app
