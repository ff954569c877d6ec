// An output device that exists only in memory, paced by a run loop's clock:
// on a ManualExecutor it runs on virtual time (tests); on a SerialQueue it is
// paced by the real monotonic clock (a null output for end-to-end runs).
//
// It models what matters to timing: the device's rate drifts by `driftPpm`
// against the host clock; callbacks run late by up to `callbackJitter`; the
// DAC offset it reports is off by up to ±`timestampJitter`/2 (as the
// timestamps of real drivers are); every frame reaches the DAC `outputLatency`
// after the device's own clock says it is due. Failures come on demand:
// starts refused, a stream error, a stall (callbacks stop), the device lost.
// Every output frame can be captured, with the host time it reaches the DAC.
//
// Threads: everything on the run loop's thread (the test thread for a
// ManualExecutor); the capture sink runs there too. The engine opens,
// starts and stops streams from its controller's thread, so that must be the
// same loop: for an end-to-end run, give the device the player's state queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/audio_output_backend.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::audio {

struct VirtualAudioDeviceOptions {
  std::string name = "Virtual Output";
  double sampleRate = 48000;
  std::int64_t channels = 2;
  // Formats other than the device's own are refused (the engine converts).
  bool acceptsAnyFormat = false;
  std::int64_t periodFrames = 480;
  Duration outputLatency = std::chrono::milliseconds(20);
  double driftPpm = 0;
  Duration callbackJitter{};
  Duration timestampJitter{};
  std::uint32_t seed = 1;
};

class VirtualAudioDevice final : public AudioOutputBackend {
 public:
  // One block of captured output: `frames` interleaved frames, the first
  // reaching the DAC at `firstDacTime`, each next one `secondsPerFrame` later.
  struct Block {
    const float* samples;
    std::int64_t frames;
    std::int64_t channels;
    MonotonicClock::time_point firstDacTime;
    double secondsPerFrame;
  };
  using CaptureSink = std::function<void(const Block&)>;

  VirtualAudioDevice(RunLoop& loop, VirtualAudioDeviceOptions options = {});
  ~VirtualAudioDevice() override;

  const VirtualAudioDeviceOptions& options() const { return options_; }
  std::string uid() const;

  // AudioOutputBackend
  const Clocks& clocks() const override { return loop_.clocks(); }
  std::vector<AudioDeviceInfo> outputDevices() override;
  std::optional<AudioDeviceInfo> defaultOutputDevice() override;
  bool supportsFormat(const AudioDeviceInfo& device, double sampleRate, std::int64_t channels) override;
  std::expected<std::unique_ptr<AudioOutputStream>, std::string> open(const AudioDeviceInfo& device, double sampleRate,
                                                                      std::int64_t channels,
                                                                      AudioStreamClient& client) override;

  // Failures.
  void refuseStarts(int count) { refusedStarts_ = count; }
  void failStream(const std::string& reason = "stream error");
  void stall();
  void resume();
  void loseDevice();
  void restoreDevice();
  void changeDefaultOutput();

  // Capture: a sink sees every block; captureToMemory keeps them too (for
  // short runs).
  void setCaptureSink(CaptureSink sink) { sink_ = std::move(sink); }
  void captureToMemory(bool keep) { keep_ = keep; }
  const std::vector<float>& capturedSamples() const { return captured_; }
  const std::vector<MonotonicClock::time_point>& capturedDacTimes() const { return capturedTimes_; }

  int streamsOpened() const { return streamsOpened_; }
  int runningStreams() const;

 private:
  class Stream;
  friend class Stream;

  void deliver(const Block& block);

  RunLoop& loop_;
  VirtualAudioDeviceOptions options_;
  std::mt19937 random_;
  bool present_ = true;
  int refusedStarts_ = 0;
  int streamsOpened_ = 0;
  std::vector<Stream*> streams_;
  CaptureSink sink_;
  bool keep_ = false;
  std::vector<float> captured_;
  std::vector<MonotonicClock::time_point> capturedTimes_;
};

}  // namespace qel::platform::audio
