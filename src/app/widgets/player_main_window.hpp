// The main window: the session window's frameless chrome (our own
// window buttons) at 1280 × 772, dark, with the player's content and the
// application menu's button after the zoom button.
//
// Closing it is the program's ending (the Linux convention): the close
// steps the content installs run first, then the view model disconnects,
// the scopes window closes and `ended` fires.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "app/window/player_intents.hpp"

class QToolButton;

namespace qel::app {

class UiStateBridge;
class PlayerApplicationMenu;

class PlayerMainWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 1280;
  static constexpr int kDefaultHeight = 772;

  PlayerMainWindow(UiStateBridge& state, PlayerIntents intents, PlayerApplicationMenu& menu);
  ~PlayerMainWindow() override;

  QWidget& content() const { return *content_; }
  QToolButton& menuButton() const { return *menuButton_; }

  // Run before the view model disconnects when the window closes.
  std::function<void()> closeSteps;

 Q_SIGNALS:
  void ended();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  PlayerIntents intents_;
  QWidget* content_;
  QToolButton* menuButton_;
  bool ended_ = false;
};

}  // namespace qel::app
