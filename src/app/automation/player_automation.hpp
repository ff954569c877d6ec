// The player's side of local automation and of the bench harness: when the
// automation service is created, what the player declares, the status it
// reports and the actions a tool may run ("start", "stop", "configure");
// a bench configuration applied to the player and the media it receives in
// the form the bench trace records.
//
// Threads: the main loop for every method here; the published state aborts
// debug builds when it is reached from another thread. The service's
// handlers and commands hold the automation's owner weakly, through the
// handle it gave (`connect`): once the owner is gone they find nothing.
// Locks: none of its own.
//
// It reads and acts through PlayerAutomationHost and never includes the
// view model.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/qel_json_value.hpp"

namespace qel::core {
struct QELAutomationFailure;
struct QELBenchConfig;
struct QELBenchSelectedMedia;
}  // namespace qel::core
namespace qel::services {
class QELLocalAutomation;
}

namespace qel::app {

class PlayerAutomationHost;
struct PlayerRuntime;

class PlayerAutomation final {
 public:
  struct Links {
    PlayerAutomationHost& host;
    const PlayerRuntime& runtime;
  };

  explicit PlayerAutomation(Links links);
  PlayerAutomation(const PlayerAutomation&) = delete;
  PlayerAutomation& operator=(const PlayerAutomation&) = delete;

  // The handle the service's handlers hold weakly. Set once, before
  // anything starts.
  void connect(std::weak_ptr<PlayerAutomation> self);

  // ---- Local automation (player_automation.cpp) ----
  // Creates the automation service once, when its switches ask for it; a
  // failed creation prints one line and the player runs without it.
  void startLocalAutomationIfEnabled();
  // The service once created; none before, or without its switches.
  const std::shared_ptr<services::QELLocalAutomation>& localAutomation() const { return localAutomation_; }
  // What the player declares to the automation service.
  static core::QELJSONValue::Object automationCapabilities();
  // The player's status for automation, built fresh from the current state.
  core::QELJSONValue::Object automationStatusSnapshot() const;
  // The statistics report in its JSON form (camelCase keys); null without one.
  core::QELJSONValue automationDiagnosticsValue() const;
  // The automation actions "start", "stop" and "configure"; fails with the
  // text the reply carries ("App unavailable" when the owner is gone).
  static asio::awaitable<std::expected<void, core::QELAutomationFailure>> handleAutomationAction(
      std::weak_ptr<PlayerAutomation> weakAutomation, std::string action, core::QELJSONValue::Object arguments);

  // ---- Bench configuration (player_automation_bench.cpp) ----
  // A bench harness's configuration: room key, stream code, statistics
  // overlay and trace writer.
  void applyBenchConfig(const core::QELBenchConfig& config);
  // The received media as the bench trace records it.
  core::QELBenchSelectedMedia benchSelectedMedia() const;
  // "<width>x<height>" (either case of x, white space around the numbers);
  // nothing for anything else.
  static std::optional<std::pair<std::int64_t, std::int64_t>> parseVideoResolution(std::string_view text);
  // "59.94fps" gives 59.94; nothing without a number.
  static std::optional<double> parseTargetFrameRate(std::string_view label);

 private:
  PlayerAutomationHost& host_;
  const PlayerRuntime& runtime_;
  std::weak_ptr<PlayerAutomation> self_;
  std::shared_ptr<services::QELLocalAutomation> localAutomation_;
};

}  // namespace qel::app
