// One capture stream on an X server (see x11_screen_capture_port.hpp).
//
// Threads: the owner calls add/removeOutput, startCapture and stopCapture;
// the capture thread reads the server and calls the outputs and the
// delegate. outputsLock_ guards outputs_ and is not held while an output
// runs.
#pragma once

#include <xcb/xfixes.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/screen/shm_segment_pool.hpp"
#include "platform/screen/x11_monitors.hpp"
#include "platform/screen/x11_screen_capture_port.hpp"

namespace qel::platform::screen {

class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(const X11ScreenCaptureOptions& options, const ContentFilter& filter,
                   const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate);
  ~X11CaptureStream() override;

  std::expected<void, StreamError> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type) override;
  std::expected<void, StreamError> removeOutput(const std::shared_ptr<StreamOutput>& output,
                                                StreamOutputType type) override;
  std::expected<void, StreamError> startCapture() override;
  std::expected<void, StreamError> stopCapture() override;

 private:
  std::expected<void, StreamError> connect();
  void run(std::stop_token stop);
  // A failure that ends the stream; none when the frame was taken or skipped.
  std::optional<StreamError> captureFrame();
  std::optional<StreamError> checkMonitor();
  // Whether RandR said since the last call that outputs or the screen changed.
  bool randrChanged();
  void drawCursor(PixelBuffer& picture, xcb_xfixes_get_cursor_image_cookie_t cookie);
  void deliver(const StreamSample& sample, StreamOutputType type);
  bool hasOutput(StreamOutputType type);

  const X11ScreenCaptureOptions options_;
  const ContentDisplay display_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;

  std::mutex outputsLock_;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs_;

  // Owner's thread until the capture thread starts, then that thread's.
  X11Display x_;
  std::shared_ptr<ShmSegmentPool> pool_;
  FourCharCode visualFormat_ = 0;
  bool cursorImages_ = false;
  std::optional<std::uint8_t> randrFirstEvent_;  // RandR notifications selected
  std::unique_ptr<SystemAudioTap> audio_;
  bool started_ = false;

  std::mutex sleepLock_;
  std::condition_variable_any sleep_;
  std::jthread thread_;
};

}  // namespace qel::platform::screen
