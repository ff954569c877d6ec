// A camera through Video4Linux2's own calls: packed 4:2:2 (YUYV) at the size
// the device agrees to nearest the one asked for, memory-mapped buffers,
// each picture converted to the call's size as it arrives.
#pragma once

#include <expected>
#include <string>
#include <thread>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

class V4l2CameraSource final : public VideoCaptureSource {
 public:
  // Opens the device (settings.device, else the first capture device of
  // /dev/video0 to /dev/video9) and agrees on a format. Error: why not.
  static std::expected<std::unique_ptr<V4l2CameraSource>, std::string> open(const VideoCaptureSettings& settings);
  ~V4l2CameraSource() override;

  void start(Handler handler) override;
  void stop() override;
  std::string description() const override { return path_; }

 private:
  struct Device;
  V4l2CameraSource(VideoCaptureSettings settings, std::string path, std::unique_ptr<Device> device);

  VideoCaptureSettings settings_;
  std::string path_;
  std::unique_ptr<Device> device_;
  std::jthread thread_;
};

}  // namespace qel::platform::capture
