// The "Check for Updates…" command: an action for the application menu,
// enabled exactly while the updater reports that a check may start. It
// starts a user-initiated check; the outcome comes back in an
// UpdateResultDialog.
//
//   auto view = new PlayerCheckForUpdatesView(updater, mainWindow);
//   menu->addAction(view->action());
//
// A menu that keeps an action of its own drives it from checkForUpdates()
// and the view model's subscribe() instead.
//
// Threads: the GUI thread; the updater's reports are carried to it.
#pragma once

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "app/widgets/update_result_dialog.hpp"
#include "app/window/player_check_for_updates_view_model.hpp"
#include "app/window/player_updater.hpp"

class QAction;
class QWidget;

namespace qel::app {

class PlayerCheckForUpdatesView final : public QObject {
 public:
  // `dialogParent` (may be null) parents the result dialogs; the view lives
  // as a child of it when given.
  PlayerCheckForUpdatesView(std::shared_ptr<PlayerUpdater> updater, QWidget* dialogParent = nullptr,
                            UpdateResultDialog::OpenURL openURL = {});
  ~PlayerCheckForUpdatesView() override;

  QAction* action() const { return action_; }
  // What the action does: starts a user-initiated check.
  void checkForUpdates() const;
  const std::shared_ptr<PlayerCheckForUpdatesViewModel>& checkForUpdatesViewModel() const { return viewModel_; }
  // The dialog of the last outcome, while it is open.
  UpdateResultDialog* resultDialog() const { return dialog_.data(); }

 private:
  struct Presence;

  void showResult(const services::UpdateCheckOutcome& outcome);

  std::shared_ptr<PlayerUpdater> updater_;
  QWidget* dialogParent_ = nullptr;
  UpdateResultDialog::OpenURL openURL_;
  QAction* action_ = nullptr;
  std::shared_ptr<PlayerCheckForUpdatesViewModel> viewModel_;
  platform::Subscription enabledState_;
  std::shared_ptr<Presence> presence_;
  QPointer<UpdateResultDialog> dialog_;
};

}  // namespace qel::app
