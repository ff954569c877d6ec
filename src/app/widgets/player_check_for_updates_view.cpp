#include "app/widgets/player_check_for_updates_view.hpp"

#include <utility>

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtWidgets/QWidget>

namespace qel::app {

// Lets work carried from the updater's loop find the view only while it
// lives (both the view's end and that work run on the GUI thread).
struct PlayerCheckForUpdatesView::Presence {
  PlayerCheckForUpdatesView* view = nullptr;
};

namespace {

// The application object outlives every window; queued work whose owner
// has gone checks for itself.
void postToGui(std::function<void()> work) {
  if (auto* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
  }
}

}  // namespace

PlayerCheckForUpdatesView::PlayerCheckForUpdatesView(std::shared_ptr<PlayerUpdater> updater, QWidget* dialogParent,
                                                     UpdateResultDialog::OpenURL openURL)
    : QObject(dialogParent),
      updater_(std::move(updater)),
      dialogParent_(dialogParent),
      openURL_(std::move(openURL)),
      presence_(std::make_shared<Presence>(Presence{this})) {
  action_ = new QAction(QStringLiteral("Check for Updates\u2026"), this);
  action_->setMenuRole(QAction::ApplicationSpecificRole);
  const auto& controller = updater_->controller();
  viewModel_ = PlayerCheckForUpdatesViewModel::create(*controller, postToGui);
  enabledState_ = viewModel_->subscribe([this](const bool& canCheck) { action_->setEnabled(canCheck); });
  connect(action_, &QAction::triggered, this, [this] { checkForUpdates(); });
  controller->setUserDriver([weak = std::weak_ptr(presence_)](const services::UpdateCheckOutcome& outcome) {
    postToGui([weak, outcome] {
      if (const auto presence = weak.lock()) presence->view->showResult(outcome);
    });
  });
}

PlayerCheckForUpdatesView::~PlayerCheckForUpdatesView() { presence_.reset(); }

void PlayerCheckForUpdatesView::checkForUpdates() const { updater_->controller()->checkForUpdates(); }

void PlayerCheckForUpdatesView::showResult(const services::UpdateCheckOutcome& outcome) {
  if (dialog_) dialog_->close();
  auto* dialog = new UpdateResultDialog(outcome, dialogParent_, openURL_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog_ = dialog;
  dialog->open();
}

}  // namespace qel::app
