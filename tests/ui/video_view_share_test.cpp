/*
 * Shows that video drawables filled on a worker queue, whose context is created from one that
 * shares with Qt's, reach an on-screen widget. Both tests build a view and a port on the fixture's
 * queue, show the window, wait until the port knows its size, then take drawables and present them
 * on the worker. After that they pump GUI events until the port reports the result. The first test
 * also swaps libepoxy's read-back pointers for counting wrappers and compares the colour on
 * screen. The count and the saved pointers are file-wide, so only one counter may live at a time.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtGui/QOpenGLContext>
#include <QtWidgets/QApplication>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "support/gpu_test_context.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"
#include "ui/video/on_screen_video_view_port.hpp"
#include "ui/video/presentation_aware_gpu_view.hpp"
#include "ui/video/qt_gl_sharing.hpp"

namespace qel::ui {
namespace {

namespace gpu = platform::gpu;

// Atomic because the wrappers below can be entered from the queue's worker as well as from the GUI
// thread.
std::atomic<int> readBacks{0};
PFNGLREADPIXELSPROC realReadPixels = nullptr;
PFNGLGETTEXIMAGEPROC realGetTexImage = nullptr;
PFNGLREADNPIXELSPROC realReadnPixels = nullptr;

// Keeps the signature and calling convention of the entry it replaces, as callers arrive through
// libepoxy's pointer. It counts, then forwards, so the caller still gets its pixels.
void GLAPIENTRY countReadPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* p) {
  ++readBacks;
  realReadPixels(x, y, w, h, f, t, p);
}
void GLAPIENTRY countGetTexImage(GLenum target, GLint level, GLenum f, GLenum t, void* p) {
  ++readBacks;
  realGetTexImage(target, level, f, t, p);
}
void GLAPIENTRY countReadnPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, GLsizei n, void* p) {
  ++readBacks;
  realReadnPixels(x, y, w, h, f, t, n, p);
}

// Every read-back entry of libepoxy counts while the guard lives.
class ReadBackCounter {
 public:
  ReadBackCounter() {
    readBacks = 0;
    // std::exchange installs the wrapper and saves the previous pointer in one step. A second
    // counter inside this one would save the wrapper as the real function, and the call would then
    // recurse without end.
    realReadPixels = std::exchange(epoxy_glReadPixels, &countReadPixels);
    realGetTexImage = std::exchange(epoxy_glGetTexImage, &countGetTexImage);
    realReadnPixels = std::exchange(epoxy_glReadnPixels, &countReadnPixels);
  }
  ~ReadBackCounter() {
    epoxy_glReadPixels = realReadPixels;
    epoxy_glGetTexImage = realGetTexImage;
    epoxy_glReadnPixels = realReadnPixels;
  }
  int count() const { return readBacks.load(); }
};

// Pumps events instead of sleeping, since resizing and painting happen on the calling GUI thread.
// The condition is tested before the deadline, so one that already holds succeeds without any
// events; after 20 seconds the answer is false.
bool waitFor(const std::function<bool()>& condition) {
  QDeadlineTimer deadline(20000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class VideoViewShareTest : public test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    auto shared = qtShareContext();
    if (!shared) {
      // FAIL() and GTEST_SKIP() both return from SetUp, so the result is not dereferenced below
      // without a value.
      if (gpu::testing::gpuRequired()) FAIL() << shared.error();
      GTEST_SKIP() << shared.error();
    }
    shareContext_ = std::move(*shared);
    auto queue = gpu::GpuCommandQueue::createWorker("qel.test.view-share", shareContext_.get());
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    queue_ = std::move(*queue);
  }
  // GoogleTest runs this even after SetUp failed or skipped, so both pointers may still be null.
  void TearDown() override {
    // Our contexts go before Qt's display could.
    queue_.reset();
    shareContext_.reset();
    UiTest::TearDown();
  }

  std::unique_ptr<gpu::GpuContext> shareContext_;
  std::shared_ptr<gpu::GpuCommandQueue> queue_;
};

TEST_F(VideoViewShareTest, ATextureFilledOnAnotherThreadShowsOnScreenWithoutReadBack) {
  // Installed before the view and port exist, so the upload, the present, the paint and the screen
  // grabs all fall under the count.
  ReadBackCounter counter;
  QWidget& window = backdrop();
  window.setGeometry(100, 100, 200, 120);
  auto* view = new PresentationAwareGpuView(&window);
  view->setGeometry(20, 10, 160, 100);
  auto port = std::make_shared<OnScreenVideoViewPort>(queue_, view->paintRequest());
  port->setMaximumDrawableCount(2);
  view->setPort(port);
  window.show();
  ASSERT_TRUE(waitFor([&] { return port->drawableSize().width == 160; }));

  // The renderer's part: a drawable, filled and presented on the worker.
  auto drawable = port->nextDrawable();
  ASSERT_NE(drawable, nullptr);
  const std::array<std::uint8_t, 4> colour{200, 90, 30, 255};
  std::optional<double> presentedAt;
  drawable->addPresentedHandler([&](double t) { presentedAt = t; });
  // sync() returns after the block has run, which is why it may capture locals by reference. An
  // ASSERT in the lambda leaves only the lambda: a failed upload skips present().
  queue_->sync([&] {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 160 * 100; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
    ASSERT_TRUE(drawable->texture()->upload(pixels).has_value());
    drawable->present();
  });
  ASSERT_TRUE(waitFor([&] { return port->presentedCount() >= 1; }));
  drawable.reset();

  // Half of the view's 160 × 100, mapped to global coordinates because the grab covers the screen.
  const QPoint centre = view->mapToGlobal(QPoint(80, 50));
  EXPECT_TRUE(waitFor([&] { return test::colorNear(test::grabScreen(), centre, QColor(200, 90, 30), 2); }));
  EXPECT_TRUE(test::colorNear(test::grabScreen(), centre, QColor(200, 90, 30), 2));
  EXPECT_EQ(counter.count(), 0);
  // Presented handlers ran at the swap.
  EXPECT_TRUE(presentedAt.has_value());

  // The shown drawable stays shown; the other one is free for the renderer.
  const auto counts = port->slotCounts();
  EXPECT_EQ(counts.shown, 1);
  EXPECT_EQ(counts.free, 1);
  delete view;
}

// Two drawables presented before the GUI thread paints: the newer one is
// shown, the older one skipped (its handlers never run, its slot free
// again); a drawable dropped unpresented goes back too; and with every slot
// taken nextDrawable() answers none.
TEST_F(VideoViewShareTest, ANewerPresentOvertakesAnOlderOneAndUnusedSlotsComeBack) {
  QWidget& window = backdrop();
  window.setGeometry(100, 100, 80, 60);
  auto* view = new PresentationAwareGpuView(&window);
  view->setGeometry(0, 0, 80, 60);
  // No maximum is set here, so the port's own limit of three drawables applies.
  auto port = std::make_shared<OnScreenVideoViewPort>(queue_, view->paintRequest());
  view->setPort(port);
  window.show();
  ASSERT_TRUE(waitFor([&] { return port->drawableSize().width == 80; }));

  auto older = port->nextDrawable();
  auto newer = port->nextDrawable();
  auto unused = port->nextDrawable();
  ASSERT_TRUE(older && newer && unused);
  EXPECT_EQ(port->nextDrawable(), nullptr);  // all three taken
  unused.reset();
  EXPECT_EQ(port->slotCounts().free, 1);
  bool olderShown = false;
  bool newerShown = false;
  older->addPresentedHandler([&](double) { olderShown = true; });
  newer->addPresentedHandler([&](double) { newerShown = true; });
  // The GUI thread is blocked in sync() while both presents run, so no paint can come between
  // them.
  queue_->sync([&] {
    older->present();
    newer->present();
  });
  ASSERT_TRUE(waitFor([&] { return newerShown; }));
  EXPECT_FALSE(olderShown);
  EXPECT_EQ(port->skippedCount(), 1u);
  EXPECT_EQ(port->slotCounts().shown, 1);
  // The test still holds older, so its slot came back through the skip and not through a release.
  EXPECT_EQ(port->slotCounts().free, 2);
  delete view;
}

}  // namespace
}  // namespace qel::ui
