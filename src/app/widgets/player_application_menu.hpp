// The application menu: "About QEL Player", "Check for Updates…", then
// "Session Controls…" where an application's settings item stands, then
// "Quit". The main window shows it from a menu button after its zoom button
// and holds its commands itself, so that Ctrl+, and Ctrl+Q work while the
// button is hidden; on desktops with a global menu bar Qt's own menu bar
// carries it too.
//
// "Check for Updates…" stays disabled until the update layer installs its
// action (setCheckForUpdates) and says a check may start
// (setCanCheckForUpdates).
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QMenuBar;
class QToolButton;
class QWidget;

namespace qel::ui {
class QELNativeSessionCommands;
}

namespace qel::app {

class PlayerApplicationMenu final : public QObject {
  Q_OBJECT

 public:
  // `quit` ends the program as closing the main window does.
  PlayerApplicationMenu(std::function<void()> quit, QObject* parent = nullptr);
  ~PlayerApplicationMenu() override;

  QMenu& menu() const { return *menu_; }
  QAction& aboutAction() const { return *about_; }
  QAction& checkForUpdatesAction() const { return *checkForUpdates_; }
  QAction& sessionControlsAction() const;
  QAction& quitAction() const { return *quit_; }

  // The update layer's hooks.
  void setCheckForUpdates(std::function<void()> check);
  void setCanCheckForUpdates(bool can);

  // A menu button for `window`'s title band, owned by `window`.
  QToolButton* makeMenuButton(QWidget& window) const;
  // Makes the menu's commands `window`'s own, so their shortcuts work
  // whatever of the window shows: the menu button hides with the window
  // buttons, and the menu bar has no window of its own where no desktop
  // shows a global one.
  void addCommandsTo(QWidget& window) const;

 private:
  void refreshCheckForUpdates();

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QMenuBar> menuBar_;
  ui::QELNativeSessionCommands* sessionCommands_;
  QAction* about_;
  QAction* checkForUpdates_;
  QAction* quit_;
  std::function<void()> check_;
  bool canCheck_ = false;
};

}  // namespace qel::app
