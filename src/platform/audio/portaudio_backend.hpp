// Output devices and streams through PortAudio.
//
// PortAudio has no stable device identifier: a device's UID is its host API's
// name and its own name ("ALSA:HDA Intel PCH: ALC257 Analog (hw:0,0)").
// Streams are 32-bit float, interleaved, at the size the host API prefers.
// Each stream has a notifier thread: the callback wakes it after every render
// (a semaphore release, no lock), and it runs the engine's service, reports a
// stream that ended on its own, and wakes by itself every 100 ms.
//
// What ALSA and JACK print during PortAudio's device scan goes to the log at
// debug level, not onto the terminal (audio_library_messages.hpp).
//
// The system's default output is watched through libpulse's server
// subscription where a PulseAudio or PipeWire server runs; without one the
// watch gives up quietly and everything else works.
//
// Threads: any thread may call the backend; PortAudio's own rules
// (Pa_Initialize once per user) are kept inside.
#pragma once

#include <memory>

#include "platform/audio/audio_output_backend.hpp"

namespace qel::platform::audio {

class PortAudioBackend final : public AudioOutputBackend {
 public:
  // Fails when PortAudio cannot be initialised.
  static std::expected<std::unique_ptr<PortAudioBackend>, std::string> create(const Clocks& clocks);
  ~PortAudioBackend() override;

  const Clocks& clocks() const override { return clocks_; }
  std::vector<AudioDeviceInfo> outputDevices() override;
  std::optional<AudioDeviceInfo> defaultOutputDevice() override;
  bool supportsFormat(const AudioDeviceInfo& device, double sampleRate, std::int64_t channels) override;
  std::expected<std::unique_ptr<AudioOutputStream>, std::string> open(const AudioDeviceInfo& device, double sampleRate,
                                                                      std::int64_t channels,
                                                                      AudioStreamClient& client) override;

  // Whether the default-output watch reached a sound server.
  bool watchesDefaultOutput() const;

 private:
  class Stream;
  struct Shared;
  explicit PortAudioBackend(const Clocks& clocks);

  const Clocks& clocks_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qel::platform::audio
