// Sources of a call's own media: the camera, the screen and the microphone,
// each behind one small interface with a device backend and a synthetic twin
// (what tests run, and what stands in when the device is absent).
//
//   auto camera = openCamera({});             // the first camera, or the twin
//   camera->start([](CapturedPicture p) {...});
//   camera->stop();                           // no callback after it returns
//
// Threads: each source delivers on a thread of its own, one picture or
// block at a time; start and stop from any one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform::capture {

// A picture in '420v' (8-bit 4:2:0, luma then interleaved chroma, video
// range), stamped with the monotonic time it was taken.
struct CapturedPicture {
  std::shared_ptr<PixelBuffer> picture;
  MonotonicClock::time_point captureTime{};
  std::uint64_t frameNumber = 0;
};

// Interleaved float samples in -1...1.
struct CapturedSound {
  std::vector<float> samples;
  int channels = 1;
  int sampleRate = 48000;
  MonotonicClock::time_point captureTime{};
};

class VideoCaptureSource {
 public:
  using Handler = std::function<void(CapturedPicture)>;
  virtual ~VideoCaptureSource() = default;
  virtual void start(Handler handler) = 0;
  virtual void stop() = 0;
  // What it captures from, for logs ("synthetic camera", "/dev/video0").
  virtual std::string description() const = 0;
};

class AudioCaptureSource {
 public:
  using Handler = std::function<void(CapturedSound)>;
  virtual ~AudioCaptureSource() = default;
  virtual void start(Handler handler) = 0;
  virtual void stop() = 0;
  virtual std::string description() const = 0;
};

struct VideoCaptureSettings {
  int width = 640;  // even
  int height = 360;
  int framesPerSecond = 30;
  // A device path ("/dev/video2", an X display ":1"); empty: the first one.
  std::string device{};
  // Use the synthetic twin even where a device is present.
  bool synthetic = false;
};

struct AudioCaptureSettings {
  int sampleRate = 48000;
  int channels = 1;  // 1 or 2
  // A source name of the sound server; empty: its default input.
  std::string device{};
  bool synthetic = false;
};

}  // namespace qel::platform::capture
