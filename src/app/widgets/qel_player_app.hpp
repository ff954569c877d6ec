// The application: start-up, the windows and the ending.
//
// Made after the QApplication (whose environment and surface format
// prepareEnvironment() sets before it exists), in this order: Qt's global
// share context wrapped for the GPU layer; the "qel-main" thread and its
// loop; there the standard runtime, whose renderer shares Qt's context and
// whose display links tick from the video window's frame swaps, then the one
// view model (with the service's base URL), its local automation and the
// snapshot publisher; then, on the GUI thread, the main window.
//
// Threads: the view model lives on "qel-main"; the windows read its
// snapshots through the bridge and post intents. The GUI thread waits on
// "qel-main" only while starting and ending, never the other way round.
//
// Ending (finish(), after the event loop returned): the view model has
// disconnected (the main window's close); the room gets the moment to go
// that tools/play gives it; the publisher, the view model and the renderer
// are released on their loop; "qel-main" stops and is joined; then the
// widgets go. The QApplication goes after this object: our EGL contexts on
// Qt's display must be gone first.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "platform/runtime/subscription.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>


namespace qel::platform {
class FrameSwapClock;
class KeyValueStore;
class MainExecutor;
class SerialQueue;
namespace gpu {
class GpuContext;
}
}  // namespace qel::platform

namespace qel::app {

class PlayerApplicationMenu;
class PlayerAssembly;
class PlayerCheckForUpdatesView;
class PlayerUpdater;
class PlayerMainWindow;
class PlayerScopesWindow;
class UiStateBridge;
struct PlayerRuntime;
struct PlayerUiState;

struct QELPlayerAppOptions {
  // The service's base URL; none: the setting, else the view model's default.
  std::optional<std::string> service;
  // Filled into the form when given.
  std::optional<std::string> roomKey;
  std::optional<std::string> streamCode;
  std::optional<std::string> password;
  bool connect = false;
  // The update feed's address for this run; none: the setting, else the
  // built-in one.
  std::optional<std::string> updateFeed;
  // Changes the standard runtime before the view model is made (tests:
  // in-memory settings, no speakers, no renderer).
  std::function<void(PlayerRuntime&)> adjustRuntime;
};

class QELPlayerApp final : public QObject {
  Q_OBJECT

 public:
  // Before the QApplication is made.
  static void prepareEnvironment();

  explicit QELPlayerApp(QELPlayerAppOptions options);
  ~QELPlayerApp() override;

  PlayerMainWindow& mainWindow() const { return *mainWindow_; }
  PlayerApplicationMenu& menu() const { return *menu_; }
  // Opens the window of `identifier` ("player-scopes"), or raises it when
  // open. Unknown identifiers open nothing.
  QWidget* openWindow(const std::string& identifier);
  PlayerScopesWindow* scopesWindow() const;
  // The newest snapshot the windows show; none before the first.
  std::shared_ptr<const PlayerUiState> latestState() const;
  // Made on first use: the menu's "Check for Updates…" asks for it.
  const std::shared_ptr<PlayerUpdater>& updater();

  // Ends the program as closing the main window does (SIGINT, SIGTERM,
  // --seconds, "Quit").
  void requestEnd();
  // After the event loop returned: the ending's steps (see above). Also run
  // by the destructor when not called.
  void finish();

 Q_SIGNALS:
  // The main window closed: the event loop should return.
  void ended();

 private:
  void runOnMainLoop(std::function<void()> work);

  std::unique_ptr<platform::gpu::GpuContext> shareContext_;
  std::unique_ptr<platform::SerialQueue> frameClockQueue_;
  std::shared_ptr<platform::FrameSwapClock> frameClock_;
  std::unique_ptr<platform::MainExecutor> mainLoop_;
  std::thread mainThread_;
  std::shared_ptr<platform::KeyValueStore> standardDefaults_;
  std::unique_ptr<UiStateBridge> bridge_;
  // The view model, its publisher and the intents; released on "qel-main".
  std::unique_ptr<PlayerAssembly> player_;
  std::unique_ptr<PlayerApplicationMenu> menu_;
  std::shared_ptr<PlayerUpdater> updater_;
  std::optional<std::string> updateFeed_;
  std::unique_ptr<PlayerCheckForUpdatesView> checkForUpdates_;
  platform::Subscription canCheckForUpdates_;
  std::unique_ptr<PlayerMainWindow> mainWindow_;
  QPointer<PlayerScopesWindow> scopesWindow_;
  bool finished_ = false;
};

}  // namespace qel::app
