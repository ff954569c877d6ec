// What the engine needs of an output backend: devices, and streams that call
// a render function at the device's pace.
//
// Backends: PortAudioBackend (real devices) and VirtualAudioDevice (tests and
// null output, on any run loop).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_time.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform::audio {

// An output device. The UID is stable across runs as long as the device keeps
// its host API and name.
struct AudioDeviceInfo {
  std::string name;
  std::string uid;
  std::int64_t maxOutputChannels = 0;
  double defaultSampleRate = 0;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

struct AudioRenderTiming {
  // Our clock, read inside the callback.
  MonotonicClock::time_point callbackHostTime{};
  // How long after callbackHostTime the callback's first frame reaches the
  // DAC, when the backend knows; else the stream's output latency is used.
  std::optional<Duration> dacOffset;
};

// The engine side of a stream.
class AudioStreamClient {
 public:
  virtual ~AudioStreamClient() = default;
  // Real-time: no lock, allocation or logging. `interleaved` holds
  // frames × the stream's channels.
  virtual void render(float* interleaved, std::int64_t frames, const AudioRenderTiming& timing) noexcept = 0;
  // Ordinary thread (the stream's notifier): runs after renders and at least
  // every 100 ms while the stream is open.
  virtual void service(MonotonicClock::time_point now) = 0;
  // Ordinary thread: the stream failed, the device went away or the system's
  // default output changed.
  virtual void configurationChanged(const std::string& reason) = 0;
};

class AudioOutputStream {
 public:
  virtual ~AudioOutputStream() = default;
  virtual AudioResult start() = 0;
  // Returns once no callback runs any more.
  virtual void stop() = 0;
  virtual double sampleRate() const = 0;
  virtual std::int64_t channelCount() const = 0;
  virtual Duration outputLatency() const = 0;
};

class AudioOutputBackend {
 public:
  virtual ~AudioOutputBackend() = default;
  virtual const Clocks& clocks() const = 0;
  virtual std::vector<AudioDeviceInfo> outputDevices() = 0;
  virtual std::optional<AudioDeviceInfo> defaultOutputDevice() = 0;
  virtual bool supportsFormat(const AudioDeviceInfo& device, double sampleRate, std::int64_t channels) = 0;
  // The stream calls `client` until it is stopped and destroyed.
  virtual std::expected<std::unique_ptr<AudioOutputStream>, std::string> open(const AudioDeviceInfo& device,
                                                                              double sampleRate, std::int64_t channels,
                                                                              AudioStreamClient& client) = 0;
};

// The device a UID names, or the default output for an empty UID.
std::optional<AudioDeviceInfo> findOutputDevice(AudioOutputBackend& backend, const std::string& uid);

}  // namespace qel::platform::audio
