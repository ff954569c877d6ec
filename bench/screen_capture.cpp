// Display capture at 1920x1080 on a private Xvfb: frames per second that
// ScreenCaptureSource delivers to a consumer at its highest rate, against a
// bare loop of xcb_shm_get_image reads of the same screen on the same
// server, in the same run, paced the same way. The source adds what a
// sending path needs on top of the read: the cursor, the opaque and colour
// attachments and the hand-over through its ring.
//
// Both sides are held to the source's highest rate, 1000 frames/s
// (ScreenCaptureSource::maximumFrameRate, the encoder's own bound): a server
// that answers faster than that would otherwise measure the bound, not the
// source. Where the server is slower, both sides read as fast as it answers.
// A reference line gives the unpaced loop's rate.
//
// Ends with:
//   ratio screen-capture-1080p: <source frames/s ÷ paced bare frames/s> (goal >= 0.9)
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/screen_capture_source.hpp"
#include "capture/xvfb_test_server.hpp"
#include "platform/media/color_space.hpp"
#include "platform/screen/x11_screen_capture_port.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRound = std::chrono::seconds(3);
constexpr int kRounds = 3;

// Reads of the whole root window into one segment, as fast as the server
// answers, or at most one per `period` (as the capture thread paces them:
// a period missed is not made up).
double bareFramesPerSecond(const std::string& display, Clock::duration period) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) return 0;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::size_t bytes = static_cast<std::size_t>(screen->width_in_pixels) * screen->height_in_pixels * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* address = shmat(id, nullptr, 0);
  const xcb_shm_seg_t segment = xcb_generate_id(connection);
  std::free(xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0)));
  shmctl(id, IPC_RMID, nullptr);
  long frames = 0;
  const auto began = Clock::now();
  auto next = began;
  while (Clock::now() - began < kRound) {
    next += period;
    if (const auto now = Clock::now(); next > now) {
      std::this_thread::sleep_until(next);
    } else {
      next = now;
    }
    auto* reply =
        xcb_shm_get_image_reply(connection,
                                xcb_shm_get_image(connection, screen->root, 0, 0, screen->width_in_pixels,
                                                  screen->height_in_pixels, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                nullptr);
    if (!reply) break;
    std::free(reply);
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  xcb_disconnect(connection);
  shmdt(address);
  return frames / seconds;
}

double sourceFramesPerSecond(const std::string& display) {
  qel::capture::ScreenCaptureSource source(
      0, 0, 0, std::string(qel::platform::kCGColorSpaceSRGB), false, true, false,
      qel::capture::ScreenCaptureSource::maximumFrameRate,
      qel::platform::screen::makeX11ScreenCapturePort({display, nullptr, nullptr}));
  if (!source.start()) return 0;
  source.captureFrame();  // the stream is up
  long frames = 0;
  const auto began = Clock::now();
  while (Clock::now() - began < kRound) {
    if (source.captureFrame()) ++frames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  source.stop();
  return frames / seconds;
}

}  // namespace

int main() {
  std::string reason;
  const auto server = qel::capture::xvfb_test::XvfbServer::start("1920x1080x24", reason);
  if (!server) {
    std::printf("ratio screen-capture-1080p: not measured: %s (goal >= 0.9)\n", reason.c_str());
    return 0;
  }
  {
    qel::capture::xvfb_test::XClient client(server->display());
    client.fillRoot([](int x, int y) { return static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFFFFFF); });
    client.movePointer(960, 540);
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1 / qel::capture::ScreenCaptureSource::maximumFrameRate));
  double unpaced = 0, bare = 0, source = 0;
  for (int round = 0; round < kRounds; ++round) {
    unpaced = std::max(unpaced, bareFramesPerSecond(server->display(), Clock::duration::zero()));
    bare = std::max(bare, bareFramesPerSecond(server->display(), period));
    source = std::max(source, sourceFramesPerSecond(server->display()));
  }
  std::printf("reference: bare xcb_shm_get_image loop, unpaced %.1f frames/s\n", unpaced);
  std::printf("reference: bare loop at the source's highest rate (%.0f) %.1f frames/s\n",
              qel::capture::ScreenCaptureSource::maximumFrameRate, bare);
  std::printf("ScreenCaptureSource delivered %.1f frames/s\n", source);
  if (bare <= 0) {
    std::printf("ratio screen-capture-1080p: not measured: the bare loop read nothing (goal >= 0.9)\n");
    return 0;
  }
  std::printf("ratio screen-capture-1080p: %.3f (goal >= 0.9)\n", source / bare);
  return 0;
}
