// The program's window against the headless player, on one road.
//
// tools/service, tools/relay and tools/publish run as programs on
// 127.0.0.1 (the same processes and stream for every round of a size);
// this process plays them in two ways, rounds alternating, each after a
// random pause within one keyframe interval (so that rounds do not meet the
// keyframes at the same phase each time):
//
//   window:   the application as qel_player runs it (its runtime, the real
//             main window 1280 × 772 with the video surface drawn on the
//             window's frame swaps); connect() is the Connect button.
//   headless: the view model as qel_play runs it: the GPU renderer drawing
//             into a 1280 × 720 OffscreenVideoViewPort every 16.7 ms on a
//             thread of its own.
//   bare:     a 1280 × 772 window whose one QOpenGLWidget draws one texture
//             per refresh (the reference for composition, so that
//             llvmpipe's software compositing does not hide the window's
//             own cost).
//
// window-first-picture: connect() to the first picture the renderer counts
// as presented (for the window, the frame swap that shows it), window ÷
// headless, medians, 640 × 360.
// window-cpu-overhead: this process's CPU seconds (getrusage) per second of
// play once the first picture is shown, window ÷ (headless + bare), at
// 640 × 360 and at 1080p60.
//
// Without DISPLAY the program runs itself again under scripts/lib/with-xvfb.
// The GL renderer is named in the lines.
//
// Ends with:
//   ratio window-first-picture: <window ÷ headless> (goal <= 1.1)
//   ratio window-cpu-overhead-640x360: <window ÷ (headless + bare)> (goal <= 1.2)
//   ratio window-cpu-overhead-1080p60: <window ÷ (headless + bare)> (goal <= 1.2)
#include <sys/resource.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLExtraFunctions>
#include <QtOpenGLWidgets/QOpenGLWidget>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/gpu_player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/player_view_model.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_main_window.hpp"
#include "app/widgets/qel_player_app.hpp"
#include "app/window/player_ui_state.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "bench_support.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/video/qt_gl_sharing.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Three rounds of each way and 2 s of play each keep the program within a
// minute on two cores (five rounds of 4 s took nearly two).
constexpr int kFirstPictureRounds = 3;
constexpr auto kKeyframeInterval = 1000ms;  // the publisher's 60 frames at 60 frames/s
constexpr auto kPlayedSpan = 2s;
constexpr auto kSettle = 750ms;
constexpr auto kRoundLimit = 30s;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Runs the GUI's events until `done` holds or `span` has passed, checking
// every millisecond; the thread sleeps between events (a spinning wait would
// be counted as the player's CPU).
bool runEventsUntil(const std::function<bool()>& done, Clock::duration span) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  check.setTimerType(Qt::PreciseTimer);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start(1);
  limit.start(std::chrono::duration_cast<std::chrono::milliseconds>(span));
  loop.exec();
  return done();
}

// Runs the GUI's events for `span`.
void pump(Clock::duration span) {
  runEventsUntil([] { return false; }, span);
}

// CPU seconds per second over `span`, with the GUI's events running.
double cpuPerSecond(Clock::duration span) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  pump(span);
  return (cpuSeconds() - cpu) / seconds(Clock::now() - start);
}

struct Round {
  std::optional<double> firstPictureSeconds;
  std::optional<double> cpuPerPlayedSecond;
};

// The window as qel_player shows it.
Round windowRound(const std::string& service, bool measureCpu) {
  app::QELPlayerAppOptions options;
  options.service = service;
  options.roomKey = "dev";
  options.streamCode = "1234";
  options.adjustRuntime = [](app::PlayerRuntime& runtime) {
    runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
  };
  auto program = std::make_unique<app::QELPlayerApp>(std::move(options));
  pump(300ms);
  const auto presented = [&]() -> std::uint64_t {
    const auto state = program->latestState();
    return state && state->renderer ? state->renderer->presentedFrameTotal() : 0;
  };
  const std::uint64_t before = presented();
  Round round;
  const auto start = Clock::now();
  program->mainWindow().contentView().performConnectAction();
  runEventsUntil([&] { return presented() > before; }, kRoundLimit);
  if (presented() > before) {
    round.firstPictureSeconds = seconds(Clock::now() - start);
    if (measureCpu) {
      pump(kSettle);
      round.cpuPerPlayedSecond = cpuPerSecond(kPlayedSpan);
    }
  }
  program->finish();
  program.reset();
  pump(200ms);
  return round;
}

// The view model as qel_play plays.
Round headlessRound(const std::string& service, bool measureCpu) {
  platform::MainExecutor loop;
  std::thread loopThread([&] { loop.run(); });
  const auto onLoop = [&](auto work) {
    std::promise<void> done;
    loop.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  std::shared_ptr<app::PlayerViewModel> model;
  std::shared_ptr<media::GpuVideoRenderer> renderer;
  std::shared_ptr<media::OffscreenVideoViewPort> port;
  std::atomic<bool> drawing{true};
  std::thread drawThread;
  onLoop([&] {
    auto runtime = app::PlayerRuntime::standard(loop);
    runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
    runtime.makeRenderer = [&loop]() -> std::shared_ptr<app::PlayerRenderer> {
      media::GpuVideoRenderer::Options rendererOptions;
      rendererOptions.mainLoop = &loop;
      return app::GpuPlayerRenderer::create(std::move(rendererOptions));
    };
    model = app::PlayerViewModel::create(runtime, service, runtime.standardDefaults);
    if (const auto& playerRenderer = model->renderer()) renderer = playerRenderer->videoViewSource();
    if (renderer) {
      port = std::make_shared<media::OffscreenVideoViewPort>(renderer->commandQueue(), media::DrawableSize{1280, 720});
      model->attachGpuLayer(std::shared_ptr<platform::PresentationLayer>(port, &port->layer()));
      drawThread = std::thread([&, renderer, port] {
        while (drawing) {
          renderer->render(*port);
          std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
      });
    }
    model->published().roomKey.set("dev");
    model->published().streamCode.set("1234");
  });
  Round round;
  if (renderer) {
    const std::uint64_t before = renderer->presentedFrameTotal();
    const auto start = Clock::now();
    loop.post([&] { model->connect(); });
    while (Clock::now() - start < kRoundLimit && renderer->presentedFrameTotal() <= before)
      std::this_thread::sleep_for(1ms);
    if (renderer->presentedFrameTotal() > before) {
      round.firstPictureSeconds = seconds(Clock::now() - start);
      if (measureCpu) {
        pump(kSettle);
        round.cpuPerPlayedSecond = cpuPerSecond(kPlayedSpan);
      }
    }
  }
  drawing = false;
  if (drawThread.joinable()) drawThread.join();
  onLoop([&] { model->disconnect(); });
  std::this_thread::sleep_for(300ms);
  onLoop([&] {
    port.reset();
    renderer.reset();
    model.reset();
  });
  loop.stop();
  loopThread.join();
  return round;
}

// One textured quad per refresh, nothing else.
class BareTextureView final : public QOpenGLWidget, protected QOpenGLExtraFunctions {
 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    std::vector<std::uint32_t> pixels(1280 * 720, 0xff808080u);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1280, 720, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glGenFramebuffers(1, &source_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    // One draw per 60 Hz refresh: a software X server has no vertical sync
    // to pace the swaps.
    refresh_.setTimerType(Qt::PreciseTimer);
    connect(&refresh_, &QTimer::timeout, this, [this] { update(); });
    refresh_.start(16);
  }
  void paintGL() override {
    // The texture scaled over the whole view, as the video surface draws
    // its picture.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    const qreal ratio = devicePixelRatioF();
    glBlitFramebuffer(0, 0, 1280, 720, 0, 0, static_cast<GLint>(width() * ratio),
                      static_cast<GLint>(height() * ratio), GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }

 private:
  GLuint texture_ = 0;
  GLuint source_ = 0;
  QTimer refresh_;
};

double bareWindowCpuPerSecond() {
  QWidget window;
  window.resize(1280, 772);
  auto* view = new BareTextureView;
  view->setParent(&window);
  view->setGeometry(0, 0, 1280, 720);
  window.show();
  pump(kSettle);
  const double cpu = cpuPerSecond(kPlayedSpan);
  window.hide();
  pump(100ms);
  return cpu;
}

// What Qt's contexts draw with (the window's and the player's share one
// display).
std::string glRendererName() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return "unknown";
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string text = name ? name : "unknown";
  context.doneCurrent();
  return text;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct SizeResult {
  std::vector<double> windowFirst;
  std::vector<double> headlessFirst;
  std::vector<double> windowCpu;
  std::vector<double> headlessCpu;
};

SizeResult measure(const std::string& service, int rounds, bool measureCpu, std::mt19937& random) {
  SizeResult result;
  std::uniform_int_distribution<int> phase(0, static_cast<int>(kKeyframeInterval.count()));
  for (int i = 0; i < rounds; ++i) {
    const bool windowFirst = i % 2 == 0;
    for (int which = 0; which < 2; ++which) {
      pump(std::chrono::milliseconds(phase(random)));
      const bool window = (which == 0) == windowFirst;
      const Round round = window ? windowRound(service, measureCpu) : headlessRound(service, measureCpu);
      if (round.firstPictureSeconds) (window ? result.windowFirst : result.headlessFirst).push_back(*round.firstPictureSeconds);
      if (round.cpuPerPlayedSecond) (window ? result.windowCpu : result.headlessCpu).push_back(*round.cpuPerPlayedSecond);
    }
  }
  return result;
}

void printOverhead(const char* name, const SizeResult& result, double bare, const std::string& renderer) {
  std::optional<double> ratio;
  if (!result.windowCpu.empty() && !result.headlessCpu.empty()) {
    const double window = median(result.windowCpu);
    const double headless = median(result.headlessCpu);
    std::printf("%s: window %.3f, headless %.3f, bare window %.3f CPU s per played s (GL renderer: %s)\n", name,
                window, headless, bare, renderer.c_str());
    ratio = window / (headless + bare);
  }
  bench::printRatio(name, ratio, 2, "<= 1.2", "no round played");
}

}  // namespace

int main(int argc, char** argv) {
  bench::ensureDisplay(argc, argv, QEL_WITH_XVFB);
  app::QELPlayerApp::prepareEnvironment();
  QApplication application(argc, argv);
  const std::string renderer = glRendererName();

  auto session = std::make_unique<app::JoinE2ESession>();
  if (!session->ready()) {
    std::fprintf(stderr, "the service, relay or publisher did not start\n");
    return 1;
  }
  pump(2s);
  std::mt19937 random(std::random_device{}());

  const SizeResult small = measure(session->baseURL, kFirstPictureRounds, true, random);
  const double bare = bareWindowCpuPerSecond();
  std::optional<double> firstRatio;
  if (!small.windowFirst.empty() && !small.headlessFirst.empty()) {
    const double window = median(small.windowFirst);
    const double headless = median(small.headlessFirst);
    std::printf("first picture: window %.3f s, headless %.3f s (medians of %zu and %zu rounds; GL renderer: %s)\n",
                window, headless, small.windowFirst.size(), small.headlessFirst.size(), renderer.c_str());
    firstRatio = window / headless;
  }

  session->publisherOptions = {"--codec",    "h264", "--size",  "1920x1080", "--rate", "60", "--keyframe-interval",
                               "60",         "--loop", "4",     "--threads", "2",      "--quiet"};
  session->startPublisher();
  pump(2s);
  const SizeResult large = measure(session->baseURL, 2, true, random);

  bench::printRatio("window-first-picture", firstRatio, 2, "<= 1.1", "no round showed a picture");
  printOverhead("window-cpu-overhead-640x360", small, bare, renderer);
  printOverhead("window-cpu-overhead-1080p60", large, bare, renderer);
  session.reset();
  return 0;
}
