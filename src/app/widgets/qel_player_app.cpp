/*
 * Builds the running player in the constructor and takes it down in finish(). Windows and menu are
 * made on the constructing thread, while PlayerAssembly is made and released on the qel-main
 * thread, whose loop has to run before any work is posted to it. Windows are given the bridge for
 * state and the player's intents for requests. Closing the main window or calling requestEnd()
 * leads to ended(), and finish() then unwinds in a fixed order, because the widgets refer to the
 * bridge, the menu and the player.
 */
#include "app/widgets/qel_player_app.hpp"

#include <pthread.h>

#include <QtWidgets/QApplication>
#include <chrono>
#include <future>

#include <spdlog/spdlog.h>

#include "app/gpu_player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/widgets/player_application_menu.hpp"
#include "app/widgets/player_check_for_updates_view.hpp"
#include "app/widgets/file_chooser.hpp"
#include "app/widgets/player_main_window.hpp"
#include "app/widgets/player_settings_panes.hpp"
#include "app/widgets/scopes/player_scopes_window.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/binding/player_assembly.hpp"
#include "app/binding/player_service_url.hpp"
#include "app/window/player_updater.hpp"
#include "media/system_display_link_provider.hpp"
#include "platform/display/frame_swap_clock.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/key_value_store.hpp"
#include "ui/video/qt_gl_sharing.hpp"
#include "ui/video/screen_facts.hpp"

namespace qel::app {

namespace {

// What tools/play gives the room and the relay subscription to end in the
// background after the disconnect.
constexpr auto kRoomLeaveGrace = std::chrono::milliseconds(300);

}  // namespace

void QELPlayerApp::prepareEnvironment() { ui::prepareQtOpenGlSharing(); }

QELPlayerApp::QELPlayerApp(QELPlayerAppOptions options)
    : bridge_(std::make_unique<UiStateBridge>()),
      updateFeed_(options.updateFeed) {
  if (auto share = ui::qtShareContext()) {
    shareContext_ = std::move(*share);
  } else {
    // A failure here does not stop start-up: shareContext_ stays null and the renderer options
    // below receive a null shareWith.
    spdlog::warn("The video cannot be shown in the window: {}", share.error());
  }
  frameClockQueue_ = std::make_unique<platform::SerialQueue>("com.qel.player.frame-clock", "qel-frame-clock");
  frameClock_ = platform::FrameSwapClock::create(*frameClockQueue_);

  mainLoop_ = std::make_unique<platform::MainExecutor>();
  // The thread keeps a plain pointer to the loop, so mainLoop_ must stay alive until finish() has
  // joined the thread.
  mainThread_ = std::thread([loop = mainLoop_.get()] {
    // Linux accepts at most 15 characters for a thread name; a longer one makes the call fail and
    // leaves the name unchanged.
    pthread_setname_np(pthread_self(), "qel-main");
    loop->run();
  });

  // Capturing by reference is sound because runOnMainLoop() returns only after the block has run.
  // The same wait lets this thread read player_ and standardDefaults_ afterwards without a lock.
  runOnMainLoop([&] {
    auto runtime = PlayerRuntime::standard(*mainLoop_);
    const platform::gpu::GpuContext* share = shareContext_.get();
    platform::MainExecutor* loop = mainLoop_.get();
    // The factory may be called long after this block, so it copies the pointers instead of
    // capturing the locals by reference. Both objects are members that finish() leaves in place.
    runtime.makeRenderer = [share, loop]() -> std::shared_ptr<PlayerRenderer> {
      media::GpuVideoRenderer::Options rendererOptions;
      rendererOptions.shareWith = share;
      rendererOptions.mainLoop = loop;
      rendererOptions.mainScreen = ui::mainScreenDynamicRangeProvider();
      return GpuPlayerRenderer::create(std::move(rendererOptions));
    };
    runtime.makeDisplayLink = [clock = frameClock_] {
      return media::makeDisplayLinkProvider(std::make_shared<platform::WindowTickSourceFactory>(clock));
    };
    // Runs after the standard factories are set, so it can replace them, and before the settings
    // store is read, so a replaced store also reaches the service URL, the updater and the
    // windows.
    if (options.adjustRuntime) options.adjustRuntime(runtime);
    standardDefaults_ = runtime.standardDefaults;
    PlayerAssemblyOptions start{.apiBaseURL = playerServiceURL(options.service, standardDefaults_.get()),
                                .defaults = runtime.standardDefaults,
                                .localAutomation = true,
                                .roomKey = options.roomKey,
                                .streamCode = options.streamCode,
                                .password = options.password,
                                .connect = options.connect};
    player_ = std::make_unique<PlayerAssembly>(std::move(runtime), std::move(start), bridge_->sink());
  });

  menu_ = std::make_unique<PlayerApplicationMenu>([this] { requestEnd(); });
  // This call of updater() creates the updater, which needs standardDefaults_ from the block
  // above.
  checkForUpdates_ = std::make_unique<PlayerCheckForUpdatesView>(updater());
  menu_->setCheckForUpdates([view = checkForUpdates_.get()] { view->checkForUpdates(); });
  canCheckForUpdates_ = checkForUpdates_->checkForUpdatesViewModel()->subscribe(
      [menu = menu_.get()](const bool& can) { menu->setCanCheckForUpdates(can); });
  mainWindow_ = std::make_unique<PlayerMainWindow>(
      *bridge_, player_->intents(), *menu_,
      PlayerContentEnvironment{standardDefaults_, frameClock_,
                               playerSettingsPanes(std::make_shared<DialogFileChooser>())},
      [this](const std::string& identifier) { openWindow(identifier); },
      [this](const std::string& identifier) {
        if (identifier == kScopesWindowIdentifier && scopesWindow_) scopesWindow_->close();
      });
  connect(mainWindow_.get(), &PlayerMainWindow::ended, this, [this] {
    if (scopesWindow_) scopesWindow_->close();
    Q_EMIT ended();
  });
  mainWindow_->show();
}

QELPlayerApp::~QELPlayerApp() { finish(); }

// Must not be called from qel-main itself: the wait would block the very loop that has to run the
// work.
void QELPlayerApp::runOnMainLoop(std::function<void()> work) {
  std::promise<void> done;
  mainLoop_->post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

PlayerScopesWindow* QELPlayerApp::scopesWindow() const { return scopesWindow_.data(); }

std::shared_ptr<const PlayerUiState> QELPlayerApp::latestState() const { return bridge_->latest(); }

const std::shared_ptr<PlayerUpdater>& QELPlayerApp::updater() {
  if (!updater_) updater_ = PlayerUpdater::standard(standardDefaults_, updateFeed_);
  return updater_;
}

QWidget* QELPlayerApp::openWindow(const std::string& identifier) {
  // Once finish() has begun no new window may open, since it would use a bridge and a player that
  // are being closed.
  if (identifier != kScopesWindowIdentifier || finished_) return nullptr;
  if (!scopesWindow_) {
    scopesWindow_ = new PlayerScopesWindow(*bridge_, player_->intents(), standardDefaults_);
    // The window has no parent and deletes itself on close. The QPointer then turns null, so the
    // next call makes a new window instead of raising a dead one.
    scopesWindow_->setAttribute(Qt::WA_DeleteOnClose);
  }
  scopesWindow_->show();
  scopesWindow_->raise();
  return scopesWindow_;
}

void QELPlayerApp::requestEnd() {
  if (mainWindow_ && mainWindow_->isVisible()) {
    mainWindow_->close();
  } else {
    // With no visible window there is no close to wait for, so the signal is sent directly.
    Q_EMIT ended();
  }
}

void QELPlayerApp::finish() {
  if (finished_) return;
  // Set before any step, so that a nested call, or the destructor's call after an explicit one,
  // returns at once.
  finished_ = true;
  // The close steps and the disconnect run as they would for the user.
  if (mainWindow_->isVisible()) mainWindow_->close();
  // Past the event loop nothing deletes a closed window later.
  delete scopesWindow_.data();
  // Snapshots and the video surface name the renderer, which must go on its
  // own loop.
  mainWindow_->contentView().releaseVideo();
  bridge_->close();

  mainLoop_->post([this] {
    auto release = [this]() -> asio::awaitable<void> {
      // The pause is awaited, not slept, so the loop goes on serving other work meanwhile.
      // Exceptions are swallowed because release() and stop() must still run; without stop() the
      // join below would never return.
      try {
        auto pause = platform::sleepFor(*mainLoop_, kRoomLeaveGrace);
        co_await std::move(pause);
      } catch (...) {}
      player_->release();
      mainLoop_->stop();
    };
    platform::spawn(*mainLoop_, std::move(release));
  });
  // Waits for the pause and the release; the coroutine uses `this`, which therefore has to stay
  // valid until here.
  mainThread_.join();
  // The main window goes first because it was given references to the menu and the bridge. The
  // subscription ends before the menu, whose plain pointer its callback holds.
  mainWindow_.reset();
  canCheckForUpdates_ = {};
  checkForUpdates_.reset();
  menu_.reset();
  updater_.reset();
}

}  // namespace qel::app
