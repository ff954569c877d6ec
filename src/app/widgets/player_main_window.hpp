// The main window: the session window's frameless chrome (our own
// window buttons), dark, opened at 1280 × 772, with the player's content and
// the application menu's button after the zoom button. Once the content's
// window reader hands the window to the session state, that state's size
// rules hold it (16:9 video plus the footer).
//
// Closing it is the program's ending (the Linux convention): the content's
// own close steps (the scopes pop-out, an attempt under way) and the close
// steps installed here run first, then the view model disconnects,
// the scopes window closes and `ended` fires.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <memory>

#include "app/widgets/player_content_view.hpp"
#include "app/binding/player_intents.hpp"

class QToolButton;

namespace qel::ui {
class QELNativeWindowState;
}

namespace qel::app {

class UiStateBridge;
class PlayerApplicationMenu;

class PlayerMainWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 1280;
  static constexpr int kDefaultHeight = 772;

  using WindowAction = std::function<void(const std::string& identifier)>;

  // `openWindow` and `closeWindow` open and close the application's other
  // windows by identifier ("player-scopes").
  PlayerMainWindow(UiStateBridge& state, PlayerIntents intents, PlayerApplicationMenu& menu,
                   PlayerContentEnvironment environment = {}, WindowAction openWindow = {},
                   WindowAction closeWindow = {});
  ~PlayerMainWindow() override;

  QWidget& content() const { return *content_; }
  PlayerContentView& contentView() const { return *content_; }
  ui::QELNativeWindowState& windowState() const { return *windowState_; }
  QToolButton& menuButton() const { return *menuButton_; }

  // Run before the view model disconnects when the window closes.
  std::function<void()> closeSteps;

 Q_SIGNALS:
  void ended();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  PlayerIntents intents_;
  // Outlives the content, which observes it.
  std::unique_ptr<ui::QELNativeWindowState> windowState_;
  PlayerContentView* content_;
  QToolButton* menuButton_;
  bool ended_ = false;
};

}  // namespace qel::app
