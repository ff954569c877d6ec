// What the "Check for Updates…" command shows: whether a check may start,
// following the update controller's flag as last reported. The controller
// reports on its own loop; every report hops to the GUI thread, and one that
// arrives after the view model has gone is dropped.
//
// Threads: made, read and destroyed on the GUI thread; `postToGui` may be
// called from any thread and runs its work on the GUI thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/published.hpp"
#include "platform/runtime/subscription.hpp"
#include "services/update_controller.hpp"

namespace qel::app {

class PlayerCheckForUpdatesViewModel {
 public:
  using PostToGui = std::function<void(std::function<void()>)>;

  static std::shared_ptr<PlayerCheckForUpdatesViewModel> create(services::UpdateController& updater,
                                                                PostToGui postToGui);

  bool canCheckForUpdates() const { return canCheckForUpdates_.value(); }
  // Called at once with the current value, then at every report.
  platform::Subscription subscribe(std::function<void(const bool&)> observer) {
    return canCheckForUpdates_.subscribe(std::move(observer));
  }

 private:
  PlayerCheckForUpdatesViewModel() = default;

  platform::Published<bool> canCheckForUpdates_{false};
  platform::Subscription observer_;  // ends the observation with the view model
};

}  // namespace qel::app
