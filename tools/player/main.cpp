// qel_player: the desktop player. Opens the main window over the one view
// model; the program ends when the main window closes. SIGINT and SIGTERM
// end it the same way (disconnect first), as does --seconds.
#include <pthread.h>
#include <signal.h>

#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/widgets/qel_player_app.hpp"
#include "core/process_arguments.hpp"
#include "player/player_options.hpp"
#include "transport/control/native_playback_control_publisher.hpp"

namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qel::core::recordProcessArguments(argc, argv);
  const auto parsed = qel::tools::parsePlayerOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "qel_player: %s\n", parsed.error().c_str());
    return 2;
  }
  if (!*parsed) {
    std::printf("%s", qel::tools::kPlayerUsage);
    return 0;
  }
  const auto options = **parsed;
  if (!hasDisplay()) {
    std::fprintf(stderr,
                 "qel_player: no display (DISPLAY is not set): the window needs one; qel_play plays a room "
                 "without a display\n");
    return 1;
  }
  spdlog::set_level(options.logLevel);

  // Blocked before any thread starts (Qt's included), so that only the
  // signal thread takes them and hands them to the GUI thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qel::app::QELPlayerApp::prepareEnvironment();
  int exitStatus = 0;
  {
    QApplication application(argc, argv);
    application.setApplicationName("QEL Player");
    application.setQuitOnLastWindowClosed(false);

    qel::app::QELPlayerAppOptions appOptions;
    appOptions.service = options.service;
    appOptions.roomKey = options.roomKey;
    appOptions.streamCode = options.streamCode;
    appOptions.password = options.password;
    appOptions.connect = options.connect;
    appOptions.updateFeed = options.updateFeed;
    qel::app::QELPlayerApp app(std::move(appOptions));
    QObject::connect(&app, &qel::app::QELPlayerApp::ended, &application, &QApplication::quit, Qt::QueuedConnection);
    // Tests and scripts wait for this line before they signal.
    std::printf("qel_player: main window open\n");
    std::fflush(stdout);

    std::atomic<bool> ending{false};
    std::thread signalThread([&] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      if (ending) return;
      spdlog::info("{}: ending", signal == SIGINT ? "SIGINT" : "SIGTERM");
      QMetaObject::invokeMethod(
          &app, [&app] { app.requestEnd(); }, Qt::QueuedConnection);
    });
    if (options.seconds) {
      QTimer::singleShot(std::chrono::seconds(*options.seconds), &app, [&app] { app.requestEnd(); });
    }

    exitStatus = application.exec();
    // Wake the signal thread if no signal came.
    ending = true;
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    app.finish();
  }
  // A decoder probe of the codec announcement may still be running: the
  // codec layer's statics it reads go when main returns.
  qel::transport::NativePlaybackControlPublisher::waitForDecodeProbes();
  return exitStatus;
}
