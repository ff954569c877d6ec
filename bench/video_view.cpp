// The video view's cost on the GUI thread, against a read-back path, and its
// present-to-swap latency. 1920 × 1080 drawables are shown in a 1280 × 720
// window, side by side in one run, on the GL renderer named in the lines:
//
//   read-back: each frame the drawable's texture is read into a QImage
//              (glReadPixels on the renderer's context, the GUI thread
//              waiting) and painted scaled by QPainter in a plain widget.
//   view:      each frame a drawable of the on-screen view port is filled
//              on the renderer's context (a GPU copy, as the renderer's
//              draw would leave it), presented, and drawn by the view's
//              QOpenGLWidget from the shared texture.
//
// The GUI thread's time per frame is measured from the start of the frame
// to the end of its synchronous repaint. The latency runs from present()
// to the drawable's presented handler (the view's frameSwapped).
//
// On Mesa's software renderer the figures are informational: there the
// view's two textured passes (its quad, then Qt's composition of the widget)
// are rasterised on the CPU and every swap's pixels travel to the X server,
// while the read-back path's scaled blit is QPainter's SIMD code.
//
// Without DISPLAY the program runs itself again under scripts/lib/with-xvfb.
//
// Ends with:
//   ratio view-no-readback: <read-back ms per frame ÷ view ms per frame> (goal >= 2)
//   ratio view-present-latency: <16.67 ms ÷ p99 present-to-swap> (goal >= 1)
#include <epoxy/gl.h>  // before any GL header Qt brings in

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "media/host_time.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/runtime/clocks.hpp"
#include "ui/video/on_screen_video_view_port.hpp"
#include "ui/video/presentation_aware_gpu_view.hpp"
#include "ui/video/qt_gl_sharing.hpp"

namespace {

namespace p = qel::platform;
namespace gpu = qel::platform::gpu;
using Clock = std::chrono::steady_clock;

constexpr int kDrawableWidth = 1920;
constexpr int kDrawableHeight = 1080;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr int kWarmUpFrames = 10;
constexpr int kFrames = 120;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The read-back reference: a plain widget painting its last QImage scaled.
class ImageWidget final : public QWidget {
 public:
  QImage image;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image);
  }
};

std::shared_ptr<gpu::GpuTexture> makeSourcePicture(gpu::GpuCommandQueue& queue) {
  return queue.sync([]() -> std::shared_ptr<gpu::GpuTexture> {
    auto made = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba8, kDrawableWidth, kDrawableHeight);
    if (!made) return nullptr;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kDrawableWidth) * kDrawableHeight * 4);
    for (int y = 0; y < kDrawableHeight; ++y) {
      for (int x = 0; x < kDrawableWidth; ++x) {
        auto* px = &pixels[(static_cast<std::size_t>(y) * kDrawableWidth + x) * 4];
        px[0] = static_cast<std::uint8_t>(x * 255 / kDrawableWidth);
        px[1] = static_cast<std::uint8_t>(y * 255 / kDrawableHeight);
        px[2] = 128;
        px[3] = 255;
      }
    }
    if (!made->upload(pixels)) return nullptr;
    glFinish();
    return std::make_shared<gpu::GpuTexture>(std::move(*made));
  });
}

std::vector<double> measureReadBack(gpu::GpuCommandQueue& queue, const gpu::GpuTexture& source) {
  ImageWidget widget;
  widget.setGeometry(40, 40, kWindowWidth, kWindowHeight);
  widget.show();
  QCoreApplication::processEvents();
  GLuint framebuffer = 0;
  queue.sync([&] {
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source.name(), 0);
  });
  std::vector<double> frameMs;
  for (int frame = 0; frame < kWarmUpFrames + kFrames; ++frame) {
    const auto start = Clock::now();
    QImage image(kDrawableWidth, kDrawableHeight, QImage::Format_RGBA8888);
    queue.sync([&] {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
      glReadPixels(0, 0, kDrawableWidth, kDrawableHeight, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    });
    widget.image = std::move(image);
    widget.repaint();
    if (frame >= kWarmUpFrames) frameMs.push_back(msSince(start));
    QCoreApplication::processEvents();
  }
  queue.sync([&] { glDeleteFramebuffers(1, &framebuffer); });
  return frameMs;
}

struct ViewFigures {
  std::vector<double> frameMs;
  std::vector<double> latencyMs;
};

ViewFigures measureView(const std::shared_ptr<gpu::GpuCommandQueue>& queue, const gpu::GpuTexture& source) {
  ViewFigures figures;
  auto* view = new qel::ui::PresentationAwareGpuView;
  auto port = std::make_shared<qel::ui::OnScreenVideoViewPort>(queue, view->paintRequest());
  port->setMaximumDrawableCount(3);
  // Every frame is drawn at once, as during a live resize: the repaint is
  // part of the GUI thread's frame.
  port->setPresentsWithTransaction(true);
  port->setDisplaySyncEnabled(false);
  view->setPort(port);
  view->setGeometry(40, 40, kWindowWidth, kWindowHeight);
  view->show();
  QDeadlineTimer shown(10000);
  while (port->drawableSize().width < 1 && !shown.hasExpired()) QCoreApplication::processEvents();
  // The drawables are the picture's size, not the window's.
  const auto sizeDrawables = [&] { port->setDrawableSize({kDrawableWidth, kDrawableHeight}); };
  for (int frame = 0; frame < kWarmUpFrames + kFrames; ++frame) {
    sizeDrawables();
    const auto start = Clock::now();
    std::shared_ptr<qel::media::VideoDrawable> drawable;
    QDeadlineTimer free(5000);
    while (!(drawable = port->nextDrawable()) && !free.hasExpired()) QCoreApplication::processEvents();
    if (!drawable) break;
    std::optional<double> presentedAt;
    drawable->addPresentedHandler([&](double at) { presentedAt = at; });
    queue->sync([&] {
      glCopyImageSubData(source.name(), GL_TEXTURE_2D, 0, 0, 0, 0, drawable->texture()->name(), GL_TEXTURE_2D, 0, 0, 0,
                         0, kDrawableWidth, kDrawableHeight, 1);
    });
    const double presentHost = qel::media::hostSecondsNow(p::SystemClocks::instance());
    drawable->present();  // presents with a transaction: repaints now
    const double guiMs = msSince(start);
    drawable.reset();
    QDeadlineTimer swapped(5000);
    while (!presentedAt && !swapped.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (frame < kWarmUpFrames) continue;
    figures.frameMs.push_back(guiMs);
    if (presentedAt) figures.latencyMs.push_back((*presentedAt - presentHost) * 1000.0);
  }
  delete view;
  return figures;
}

std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  qel::bench::ensureDisplay(argc, argv, QEL_WITH_XVFB);
  qel::ui::prepareQtOpenGlSharing();
  QApplication application(argc, argv);
  auto shared = qel::ui::qtShareContext();
  if (!shared) {
    qel::bench::printRatio("view-no-readback", std::nullopt, 2, ">= 2", shared.error().c_str());
    qel::bench::printRatio("view-present-latency", std::nullopt, 2, ">= 1", shared.error().c_str());
    return 1;
  }
  std::unique_ptr<gpu::GpuContext> shareContext = std::move(*shared);
  int status = 0;
  {
    auto queue = gpu::GpuCommandQueue::createWorker("qel.bench.video-view", shareContext.get());
    if (!queue) {
      std::fprintf(stderr, "no GL worker: %s\n", queue.error().message().c_str());
      return 1;
    }
    const auto source = makeSourcePicture(**queue);
    if (!source) return 1;
    const std::string renderer = (*queue)->context().renderer();
    const auto readBack = measureReadBack(**queue, *source);
    const auto view = measureView(*queue, *source);
    const auto readBackMs = mean(readBack);
    const auto viewMs = mean(view.frameMs);
    std::printf("GL renderer: %s; read-back %.2f ms per frame, view %.2f ms per frame (GUI thread, %d frames)\n",
                renderer.c_str(), readBackMs.value_or(0), viewMs.value_or(0), kFrames);
    std::optional<double> ratio;
    if (readBackMs && viewMs && *viewMs > 0) ratio = *readBackMs / *viewMs;
    qel::bench::printRatio("view-no-readback", ratio, 2, ">= 2", "no frame was shown");
    qel::bench::printFrameIntervalLatencyRatio("view-present-latency", view.latencyMs, renderer);
    if (!ratio) status = 1;
  }
  // Our contexts go before Qt's display could.
  shareContext.reset();
  return status;
}
