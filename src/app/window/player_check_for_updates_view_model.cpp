#include "app/window/player_check_for_updates_view_model.hpp"

#include <utility>

namespace qel::app {

std::shared_ptr<PlayerCheckForUpdatesViewModel> PlayerCheckForUpdatesViewModel::create(
    services::UpdateController& updater, PostToGui postToGui) {
  std::shared_ptr<PlayerCheckForUpdatesViewModel> viewModel(new PlayerCheckForUpdatesViewModel());
  // Observing before reading the flag: a report between the two then still
  // arrives (after the value read), where the other order could lose it.
  viewModel->observer_ = updater.observeCanCheckForUpdates(
      [weak = std::weak_ptr(viewModel), post = std::move(postToGui)](const bool& canCheck) {
        post([weak, canCheck] {
          if (const auto viewModel = weak.lock()) viewModel->canCheckForUpdates_.set(canCheck);
        });
      });
  viewModel->canCheckForUpdates_.set(updater.canCheckForUpdates());
  return viewModel;
}

}  // namespace qel::app
