/*
 * Reads one display's rectangle from the X root window at a steady pace and hands each picture to
 * the registered outputs. Starting connects to the server, checks that its pixels have a usable
 * layout, allocates the shared segments and only then launches the capture thread. Each pass of
 * that thread borrows a segment, has the server fill it, draws the cursor, converts and scales
 * where asked, and delivers the result. A frame that cannot be had is skipped, while a lost
 * connection or monitor ends the loop and is reported to the delegate. Sound comes from a separate
 * tap that feeds the same delivery method.
 */
#include "platform/screen/x11_capture_stream.hpp"

#include <pthread.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>

#include "platform/media/pixel_buffer.hpp"
#include "platform/screen/screen_frame_pixels.hpp"

namespace qel::platform::screen {
namespace {

// Pictures a stream may have out at once: the consumer's ring of four, one
// being encoded and one being read.
constexpr std::size_t kSegmentCount = 6;
// How often the stream looks whether its monitor is still there.
constexpr auto kMonitorCheckInterval = std::chrono::milliseconds(500);

StreamError streamError(std::int64_t code, std::string message) {
  return {std::string(kX11ScreenCaptureDomain), code, std::move(message)};
}

const xcb_visualtype_t* rootVisual(const xcb_screen_t& screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen.root_visual) return visuals.data;
    }
  }
  return nullptr;
}

// Depth counts the meaningful bits and this the stored ones: a depth-24 pixel commonly takes 32.
// The answer is 0 when the server lists no format for the depth.
std::uint8_t bitsPerPixel(xcb_connection_t* connection, std::uint8_t depth) {
  const auto* setup = xcb_get_setup(connection);
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

// The pixel format of the root window's Z-pixmap images; none for a visual
// no picture format matches.
std::optional<FourCharCode> visualFormat(xcb_connection_t* connection, const xcb_screen_t& screen) {
  const auto* visual = rootVisual(screen);
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
  // The masks below describe a 32-bit word. Only with the low byte first does red mask 0xFF0000
  // put the bytes in memory as blue, green, red and an unused one, which is 'BGRA'.
  if (xcb_get_setup(connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return std::nullopt;
  if (bitsPerPixel(connection, screen.root_depth) != 32) return std::nullopt;
  if (screen.root_depth == 24 && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
      visual->blue_mask == 0xFF) {
    return fourCC("BGRA");
  }
  // Ten bits for each colour: red in bits 20 to 29, green in 10 to 19, blue in 0 to 9.
  if (screen.root_depth == 30 && visual->red_mask == 0x3FF00000 && visual->green_mask == 0xFFC00 &&
      visual->blue_mask == 0x3FF) {
    return fourCC("l10r");
  }
  return std::nullopt;
}

std::chrono::nanoseconds frameInterval(const MediaTime& interval) {
  const double seconds = interval.seconds();
  // Written as a negation so that NaN is caught too. The zero returned here makes run capture
  // without pausing. A valid 1/60 s becomes 16,666,666 ns.
  if (!(seconds > 0) || seconds > 3600) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

MediaTime now() {
  // The steady clock does not jump when the wall clock is set, so presentation times never run
  // backwards.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 1'000'000'000};
}

}  // namespace

X11CaptureStream::X11CaptureStream(const X11ScreenCaptureOptions& options, const ContentFilter& filter,
                                   const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate)
    : options_(options), display_(filter.display), configuration_(configuration), delegate_(std::move(delegate)) {}

// The capture thread works on this object's members, so it has to be joined before they are
// destroyed.
X11CaptureStream::~X11CaptureStream() { (void)stopCapture(); }

std::expected<void, StreamError> X11CaptureStream::addOutput(std::shared_ptr<StreamOutput> output,
                                                             StreamOutputType type) {
  if (!output) return std::unexpected(streamError(3, "no output given"));
  std::lock_guard guard(outputsLock_);
  outputs_.emplace_back(std::move(output), type);
  return {};
}

std::expected<void, StreamError> X11CaptureStream::removeOutput(const std::shared_ptr<StreamOutput>& output,
                                                                StreamOutputType type) {
  std::lock_guard guard(outputsLock_);
  const auto it = std::find_if(outputs_.begin(), outputs_.end(),
                               [&](const auto& entry) { return entry.first == output && entry.second == type; });
  if (it == outputs_.end()) return std::unexpected(streamError(4, "the output was not added"));
  outputs_.erase(it);
  return {};
}

bool X11CaptureStream::hasOutput(StreamOutputType type) {
  std::lock_guard guard(outputsLock_);
  return std::any_of(outputs_.begin(), outputs_.end(), [&](const auto& entry) { return entry.second == type; });
}

std::expected<void, StreamError> X11CaptureStream::connect() {
  auto display = connectX11(options_.displayName);
  if (!display) return std::unexpected(streamError(1, display.error()));
  x_ = std::move(*display);
  auto* connection = x_.connection.get();
  const auto* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (!shm || !shm->present) return std::unexpected(streamError(2, "the X server has no shared-memory images"));
  const auto format = visualFormat(connection, *x_.screen);
  if (!format) {
    return std::unexpected(streamError(5, "unsupported X visual of depth " + std::to_string(x_.screen->root_depth) +
                                              ": screen capture needs a depth-24 or depth-30 TrueColor screen"));
  }
  visualFormat_ = *format;
  // The image is read from the root window, so the rectangle must lie wholly inside it. On a
  // screen 3840 wide, a display at x 1920 with width 1920 just fits, since the sum is 3840.
  if (display_.width < 1 || display_.height < 1 || display_.x < 0 || display_.y < 0 ||
      display_.x + display_.width > x_.screen->width_in_pixels ||
      display_.y + display_.height > x_.screen->height_in_pixels) {
    return std::unexpected(streamError(6, "the display lies outside the X screen"));
  }
  // XFixes is optional: without it the stream still runs, but draws no cursor.
  const auto* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    // XFixes answers nothing before the client has said which version it speaks.
    std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
    cursorImages_ = true;
  }
  if (hasRandrMonitors(connection)) {
    // Told when outputs or the screen change, the stream looks for its
    // monitor at once instead of at the next periodic check.
    randrFirstEvent_ = xcb_get_extension_data(connection, &xcb_randr_id)->first_event;
    xcb_randr_select_input(
        connection, x_.screen->root,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    xcb_flush(connection);
  }
  auto pool =
      ShmSegmentPool::create(connection, kSegmentCount, static_cast<std::size_t>(display_.width) * display_.height * 4);
  if (!pool) return std::unexpected(streamError(7, pool.error()));
  pool_ = std::move(*pool);
  return {};
}

std::expected<void, StreamError> X11CaptureStream::startCapture() {
  if (started_) return {};
  if (auto connected = connect(); !connected) return connected;
  // The outputs are looked at once, here, so an audio output has to be added before the start for
  // the tap to be opened.
  if (configuration_.capturesAudio && options_.audio && hasOutput(StreamOutputType::audio)) {
    auto tap = options_.audio(configuration_.sampleRate, configuration_.channelCount,
                              [this](const StreamSample& sample) { deliver(sample, StreamOutputType::audio); });
    if (!tap) return std::unexpected(tap.error());
    audio_ = std::move(*tap);
  }
  // Set only after the connection and the tap have succeeded, so a failed start can be tried
  // again.
  started_ = true;
  // Started last, because the thread uses the connection, the pool and the tap without a lock.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  return {};
}

std::expected<void, StreamError> X11CaptureStream::stopCapture() {
  // False before a start and after an earlier stop, which lets this method be called repeatedly.
  // The join waits for the current frame and its outputs, so the call must not come from the
  // capture thread itself.
  if (thread_.joinable()) {
    thread_.request_stop();
    { std::lock_guard guard(sleepLock_); }
    sleep_.notify_all();
    thread_.join();
  }
  // Done after the join because run also touches audio_ when it fails. In that case the tap's stop
  // is called a second time here.
  if (audio_) audio_->stop();
  audio_.reset();
  return {};
}

void X11CaptureStream::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "qel.capture.scr");
  const auto interval = frameInterval(configuration_.minimumFrameInterval);
  auto next = std::chrono::steady_clock::now();
  auto nextMonitorCheck = next + kMonitorCheckInterval;
  while (!stop.stop_requested()) {
    std::optional<StreamError> failure = captureFrame();
    const auto current = std::chrono::steady_clock::now();
    // randrChanged comes first so that the event queue is emptied on every good pass, even when
    // the periodic check is due anyway.
    if (!failure && (randrChanged() || current >= nextMonitorCheck)) {
      failure = checkMonitor();
      nextMonitorCheck = current + kMonitorCheckInterval;
    }
    if (failure) {
      // The tap is stopped before the delegate hears of the failure. The thread then ends but
      // stays joinable, so stopCapture still has to collect it.
      if (audio_) audio_->stop();
      if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, *failure);
      return;
    }
    // Counted from the planned time, not from the end of the frame, so small delays do not add up.
    // With a 20 ms interval and a frame planned at 0, finishing at 5 leaves a wait until 20.
    // Finishing at 50 moves the plan to 50 and captures at once, dropping the missed periods.
    next += interval;
    if (next <= current) {
      next = current;
      continue;
    }
    std::unique_lock guard(sleepLock_);
    // The predicate is constantly false, so the wait ends only when the time comes or a stop is
    // requested; a stray wake-up goes back to waiting.
    sleep_.wait_until(guard, stop, next, [] { return false; });
  }
}

bool X11CaptureStream::randrChanged() {
  bool changed = false;
  while (auto* event = xcb_poll_for_event(x_.connection.get())) {
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    const auto type = event->response_type & 0x7F;
    if (randrFirstEvent_ &&
        (type == *randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == *randrFirstEvent_ + XCB_RANDR_NOTIFY)) {
      // No early exit: the loop goes on to drain the queue, so a burst of notifications leads to a
      // single monitor check.
      changed = true;
    }
    std::free(event);
  }
  return changed;
}

std::optional<StreamError> X11CaptureStream::checkMonitor() {
  auto* connection = x_.connection.get();
  // For the whole screen without RandR monitors there is no entry to look up, so only a broken
  // connection counts as a failure.
  if (display_.displayID == kWholeScreenDisplayID && !hasRandrMonitors(connection)) {
    if (xcb_connection_has_error(connection)) return streamError(8, connectionErrorText(connection));
    return std::nullopt;
  }
  const auto monitors = listMonitors(connection, x_.screen);
  if (!monitors) return streamError(8, monitors.error());
  const bool present = std::any_of(monitors->begin(), monitors->end(),
                                   [&](const X11Monitor& monitor) { return monitor.id == display_.displayID; });
  if (present) return std::nullopt;
  return streamError(9, "display " + std::to_string(display_.displayID) + " was disconnected");
}

std::optional<StreamError> X11CaptureStream::captureFrame() {
  auto* connection = x_.connection.get();
  if (xcb_connection_has_error(connection)) return streamError(8, connectionErrorText(connection));
  const auto segment = pool_->acquire();
  // Every segment is out with a picture nobody has released yet: this read
  // waits for the next period.
  if (!segment) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  // The pixels go straight into the segment from offset 0, with ~0U selecting all planes; the
  // reply carries only a description.
  const auto imageCookie =
      xcb_shm_get_image(connection, x_.screen->root, static_cast<std::int16_t>(display_.x),
                        static_cast<std::int16_t>(display_.y), static_cast<std::uint16_t>(display_.width),
                        static_cast<std::uint16_t>(display_.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
  // Asked together with the image: one round trip for both.
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorCookie;
  if (configuration_.showsCursor && cursorImages_) cursorCookie = xcb_xfixes_get_cursor_image(connection);
  // Waits for the server; the segment's contents may be used only once this reply is in.
  auto* reply = xcb_shm_get_image_reply(connection, imageCookie, &error);
  // A reply for fewer bytes than the full picture is treated like no reply, as the rest of the
  // segment could hold an older image.
  const bool complete = reply && reply->size >= pool_->bytesPerSegment();
  std::free(reply);
  std::free(error);
  if (!complete) {
    // The cursor reply was asked for but will not be read, so xcb is told to drop it instead of
    // keeping it queued.
    if (cursorCookie) xcb_discard_reply(connection, cursorCookie->sequence);
    pool_->release(segment->index);
    // Only a lost connection ends the stream; a refused or short image just skips this frame.
    if (xcb_connection_has_error(connection)) return streamError(8, connectionErrorText(connection));
    return std::nullopt;
  }
  const ForeignPlane plane{segment->address, static_cast<std::size_t>(display_.width) * 4};
  // The picture uses the segment's memory without a copy. Its release callback holds the pool by
  // shared pointer, so a consumer may keep the picture after the stream is gone.
  auto wrapped = PixelBuffer::wrap(visualFormat_, display_.width, display_.height, std::span(&plane, 1),
                                   [pool = pool_, index = segment->index] { pool->release(index); });
  if (!wrapped) {
    if (cursorCookie) xcb_discard_reply(connection, cursorCookie->sequence);
    pool_->release(segment->index);
    return std::nullopt;
  }
  std::shared_ptr<PixelBuffer> picture = std::move(*wrapped);
  // Drawn before conversion and scaling, so the cursor goes through both along with the image and
  // is blended in the layout the server delivered.
  if (cursorCookie) drawCursor(*picture, *cursorCookie);
  if (configuration_.pixelFormat != visualFormat_) {
    // Assigning the copy drops this reference to the wrapped picture, so its segment can return to
    // the pool before delivery.
    picture = convertRgbLayout(*picture, configuration_.pixelFormat);
    if (!picture) return std::nullopt;
  }
  // With no scaler, or a configured size below 1, the picture goes out at the display's own size.
  if (options_.scaler && configuration_.width >= 1 && configuration_.height >= 1 &&
      (configuration_.width != display_.width || configuration_.height != display_.height)) {
    picture = options_.scaler(picture, static_cast<int>(configuration_.width), static_cast<int>(configuration_.height));
    if (!picture) return std::nullopt;
  }
  // Conversion and scaling may have put a new buffer in place, so the marks are set on the one
  // that is delivered.
  markOpaque(*picture);
  attachColorSpace(*picture, configuration_.colorSpaceName);
  StreamSample sample;
  sample.imageBuffer = std::move(picture);
  sample.frameInfo = std::vector<FrameInfo>{{kFrameStatusComplete}};
  sample.presentationTime = now();
  deliver(sample, StreamOutputType::screen);
  return std::nullopt;
}

void X11CaptureStream::drawCursor(PixelBuffer& picture, xcb_xfixes_get_cursor_image_cookie_t cookie) {
  auto* connection = x_.connection.get();
  auto* cursor = xcb_xfixes_get_cursor_image_reply(connection, cookie, nullptr);
  if (!cursor) return;
  const auto length = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursor));
  CursorImage image;
  // The server reports where the hot spot is on the root window. With x 2000, hot spot 4 and a
  // display starting at 1920, the image begins at 76. Near the left or top edge the result can be
  // negative, and blendCursor leaves out what falls outside.
  image.x = cursor->x - cursor->xhot - static_cast<int>(display_.x);
  image.y = cursor->y - cursor->yhot - static_cast<int>(display_.y);
  image.width = cursor->width;
  image.height = cursor->height;
  image.pixels = std::span<const std::uint32_t>(xcb_xfixes_get_cursor_image_cursor_image(cursor), length);
  blendCursor(picture, image);
  // The pixel span points into this reply, so it is freed only after the blend.
  std::free(cursor);
}

void X11CaptureStream::deliver(const StreamSample& sample, StreamOutputType type) {
  // Copied so that an output may add or remove outputs while it runs; the copies also keep each
  // receiver alive until its call returns.
  std::vector<std::shared_ptr<StreamOutput>> receivers;
  {
    std::lock_guard guard(outputsLock_);
    for (const auto& [output, outputType] : outputs_) {
      if (outputType == type) receivers.push_back(output);
    }
  }
  for (const auto& output : receivers) output->didOutputSample(*this, sample, type);
}

}  // namespace qel::platform::screen
