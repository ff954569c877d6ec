// The screen for a screen share: the X root window, read whole at the
// settings' rate (a call's share needs few pictures a second) and scaled
// to the call's size.
#pragma once

#include <expected>
#include <string>
#include <thread>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

class X11ScreenSource final : public VideoCaptureSource {
 public:
  // Connects to the display the settings name (empty: $DISPLAY). Error:
  // there is none.
  static std::expected<std::unique_ptr<X11ScreenSource>, std::string> open(const VideoCaptureSettings& settings);
  ~X11ScreenSource() override;

  void start(Handler handler) override;
  void stop() override;
  std::string description() const override { return "X display " + display_; }

 private:
  X11ScreenSource(VideoCaptureSettings settings, std::string display);

  VideoCaptureSettings settings_;
  std::string display_;
  std::jthread thread_;
};

}  // namespace qel::platform::capture
