/*
 * Assembles the main window around the content view and runs the ending when it closes. The
 * intents are stored first, since the content's own intents are made from them, and the window
 * state is created before the content that refers to it. Closing goes through closeEvent(), which
 * runs the shutdown steps in a fixed order and then emits the signal.
 */
#include "app/widgets/player_main_window.hpp"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/player_application_menu.hpp"
#include "app/widgets/player_content_view.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/ui.hpp"

namespace qel::app {

PlayerMainWindow::PlayerMainWindow(UiStateBridge& state, PlayerIntents intents, PlayerApplicationMenu& menu,
                                   PlayerContentEnvironment environment, WindowAction openWindow,
                                   WindowAction closeWindow)
    : intents_(std::move(intents)) {
  setObjectName("PlayerMainWindow");
  setWindowTitle("QEL Player");
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::black);
  dark.setColor(QPalette::WindowText, Qt::white);
  setPalette(dark);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  windowState_ = std::make_unique<ui::QELNativeWindowState>(ui::uiTimers());
  // An empty std::function throws when called, so missing actions become ones that do nothing.
  if (!openWindow) openWindow = [](const std::string&) {};
  if (!closeWindow) closeWindow = [](const std::string&) {};
  content_ = new PlayerContentView(state, PlayerContentIntents::of(intents_, std::move(openWindow), std::move(closeWindow)),
                                   std::move(environment), *windowState_, this);
  layout->addWidget(content_);
  resize(kDefaultWidth, kDefaultHeight);

  // The session window's chrome: frameless, with our window buttons; the
  // menu button follows the zoom button.
  const auto port = ui::QtSessionWindow::forWidget(this);
  menuButton_ = menu.makeMenuButton(*this);
  if (port) port->setTrailingAccessory(menuButton_);
  menu.addCommandsTo(*this);
}

// Left to Qt, the content would be deleted by the QWidget base destructor, which runs after
// windowState_ has already been destroyed. Hence the explicit delete.
PlayerMainWindow::~PlayerMainWindow() {
  // The content observes the window state: it goes first.
  delete content_;
  windowState_->detach(false);
}

void PlayerMainWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // A refused close changes nothing, and ended_ lets the steps below run only once even if further
  // close events arrive.
  if (!event->isAccepted() || ended_) return;
  ended_ = true;
  // Already run when the session window announced its close.
  content_->handleSessionWindowClose();
  if (closeSteps) closeSteps();
  intents_.disconnect();
  Q_EMIT ended();
}

}  // namespace qel::app
