/*
 * Builds one menu whose actions are shared by a native menu bar, the menu buttons made for windows
 * and the windows' own action lists. A change to an action, such as disabling the update check,
 * therefore shows in all of these places at once. The check's callback and its permission flag
 * arrive separately and in either order, and both setters end in the same refresh.
 */
#include "app/widgets/player_application_menu.hpp"

#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>

#include "app/window/player_version.hpp"
#include "ui/session/qel_native_session_commands.hpp"

namespace qel::app {

namespace {

QString aboutText() {
  // The size is passed along with the pointer, so the bytes need no terminating null.
  const auto version = QString::fromUtf8(playerVersion().data(), static_cast<qsizetype>(playerVersion().size()));
  return version.isEmpty() ? QStringLiteral("QEL Player") : QStringLiteral("QEL Player ") + version;
}

}  // namespace

PlayerApplicationMenu::PlayerApplicationMenu(std::function<void()> quit, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>("QEL Player")) {
  about_ = menu_->addAction("About QEL Player");
  connect(about_, &QAction::triggered, this, [] { QMessageBox::about(nullptr, "About QEL Player", aboutText()); });
  checkForUpdates_ = menu_->addAction(QString::fromUtf8("Check for Updates\u2026"));
  // Looks up check_ when triggered, so a callback installed later works without connecting again.
  connect(checkForUpdates_, &QAction::triggered, this, [this] {
    if (check_) check_();
  });
  menu_->addSeparator();
  sessionCommands_ = new ui::QELNativeSessionCommands(this);
  menu_->addAction(&sessionCommands_->showSessionAction());
  menu_->addSeparator();
  quit_ = menu_->addAction("Quit");
  quit_->setShortcut(QKeySequence::Quit);
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit_, &QAction::triggered, this, [quit = std::move(quit)] {
    if (quit) quit();
  });
  // With no callback and canCheck_ false, the item starts disabled.
  refreshCheckForUpdates();

  // A global menu bar (where the desktop has one) shows the same menu; where
  // none is, this bar has no window and stays out of sight.
  menuBar_ = std::make_unique<QMenuBar>();
  menuBar_->setNativeMenuBar(true);
  menuBar_->addMenu(menu_.get());
}

// Defined here, where QMenu and QMenuBar are complete types, because the unique_ptr members must
// be able to delete them.
PlayerApplicationMenu::~PlayerApplicationMenu() = default;

QAction& PlayerApplicationMenu::sessionControlsAction() const { return sessionCommands_->showSessionAction(); }

void PlayerApplicationMenu::setCheckForUpdates(std::function<void()> check) {
  check_ = std::move(check);
  refreshCheckForUpdates();
}

void PlayerApplicationMenu::setCanCheckForUpdates(bool can) {
  canCheck_ = can;
  refreshCheckForUpdates();
}

// Needs both halves: a callback with canCheck_ false leaves the item disabled, and so does true
// without a callback.
void PlayerApplicationMenu::refreshCheckForUpdates() { checkForUpdates_->setEnabled(check_ && canCheck_); }

QToolButton* PlayerApplicationMenu::makeMenuButton(QWidget& window) const {
  auto* button = new QToolButton(&window);
  button->setObjectName("PlayerApplicationMenuButton");
  button->setAccessibleName("QEL Player menu");
  button->setToolTip("QEL Player menu");
  button->setText(QString::fromUtf8("\u22ef"));
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The button only refers to the menu; menu_ keeps ownership.
  button->setMenu(menu_.get());
  button->setStyleSheet(
      "QToolButton { color: rgba(255,255,255,0.7); border: none; padding: 0 4px; }"
      "QToolButton::menu-indicator { image: none; width: 0; }");
  button->setFixedSize(22, 16);
  return button;
}

void PlayerApplicationMenu::addCommandsTo(QWidget& window) const {
  window.addActions({about_, checkForUpdates_, &sessionCommands_->showSessionAction(), quit_});
}

}  // namespace qel::app
