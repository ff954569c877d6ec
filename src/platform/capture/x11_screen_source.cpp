/*
 * Grabs the whole X root window at a set rate and scales each grab to the size asked for. open()
 * only proves that the display can be reached; the thread run by start() makes its own connection,
 * uses it for every grab and closes it at the end. The handler is called on that thread, and
 * stop() joins it, so stop() must not be called from the handler.
 */
#include "platform/capture/x11_screen_source.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "platform/capture/picture_conversion.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::platform::capture {

namespace {

// The settings win over $DISPLAY; an empty result means neither names a display, which open()
// refuses.
std::string displayName(const VideoCaptureSettings& settings) {
  if (!settings.device.empty()) return settings.device;
  const char* variable = std::getenv("DISPLAY");
  return variable ? variable : "";
}

}  // namespace

std::expected<std::unique_ptr<X11ScreenSource>, std::string> X11ScreenSource::open(
    const VideoCaptureSettings& settings) {
  const auto name = displayName(settings);
  if (name.empty()) return std::unexpected("no X display");
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return std::unexpected("cannot open the X display " + name);
  XCloseDisplay(display);
  return std::unique_ptr<X11ScreenSource>(new X11ScreenSource(settings, name));
}

X11ScreenSource::X11ScreenSource(VideoCaptureSettings settings, std::string display)
    : settings_(settings), display_(std::move(display)) {}

X11ScreenSource::~X11ScreenSource() { stop(); }

void X11ScreenSource::start(Handler handler) {
  stop();
  const auto settings = settings_;
  const auto name = display_;
  thread_ = std::jthread([settings, name, handler = std::move(handler)](std::stop_token stop) {
    // A connection of this thread's own: Xlib is not shared across threads.
    Display* display = XOpenDisplay(name.c_str());
    // The display may have gone since open(); the thread then ends without a picture.
    if (!display) return;
    const Window root = DefaultRootWindow(display);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(1, settings.framesPerSecond));
    auto due = MonotonicClock::now();
    for (std::uint64_t frame = 0; !stop.stop_requested(); ++frame) {
      std::this_thread::sleep_until(due);
      // Slots missed by a slow grab are dropped. With an interval of 100 ms and a grab of 350 ms,
      // the next due time is 350, not 200.
      due = std::max(due + interval, MonotonicClock::now());
      // Asked anew for each picture because the screen can change size, and XGetImage fails for an
      // area outside the window.
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, root, &attributes)) break;
      XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
      if (!image) continue;
      // The conversion reads 4 bytes a pixel, so images of another depth are freed without being
      // delivered.
      if (image->bits_per_pixel == 32 && image->bytes_per_line > 0 && image->height > 0) {
        const auto size = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
        auto picture = pictureFromBgra({reinterpret_cast<const std::uint8_t*>(image->data), size}, image->width,
                                       image->height, static_cast<std::size_t>(image->bytes_per_line), settings.width,
                                       settings.height);
        if (picture) handler({std::move(picture), MonotonicClock::now(), frame});
      }
      // Frees the pixels along with the image, so it has to follow the conversion.
      XDestroyImage(image);
    }
    XCloseDisplay(display);
  });
}

void X11ScreenSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
}

}  // namespace qel::platform::capture
