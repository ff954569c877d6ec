// The input of one capture device of the sound server (a microphone, an
// interface, a virtual device), recorded in the device's own sample format
// and converted, cycle by cycle, to interleaved 32-bit float at the device's
// rate and channel count; at most 16 blocks wait for the consumer. Also the
// list of input devices and a default choice that steps round virtual and
// loopback devices. Device identifiers are the server's source indexes; 0
// asks for the default input.
//
// Threads: the owner calls start, stop, nextSamples, sampleRate and
// channelCount; cycles arrive on the capture backend's thread. The format
// fields and the scratch buffer are written by start before the record
// stream exists and freed by stop only after it has ended, so the cycle
// reads them without a lock; the sample queue has its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "capture/capture_sample_queue.hpp"
#include "capture/audio_input_device.hpp"
#include "core/audio_source.hpp"
#include "platform/audio/audio_capture_backend.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class AudioInputSource final : public core::AudioSource {
 public:
  using Backend = platform::audio::AudioCaptureBackend;

  static constexpr std::size_t maxBuffered = 16;

  // A `deviceID` of 0 is replaced at once by the default input device.
  AudioInputSource(std::uint32_t deviceID, std::string name, std::int64_t sampleRate, std::int64_t channelCount,
                   std::shared_ptr<Backend> backend = platform::audio::sharedPulseCaptureBackend());
  ~AudioInputSource() override;

  static std::uint32_t defaultInputDeviceID(Backend& backend);
  static std::vector<AudioInputDevice> allInputDevices(Backend& backend);
  static std::vector<AudioInputDevice> inputDevices(bool includeVirtual, Backend& backend);
  static std::uint32_t defaultInputDeviceID() {
    return defaultInputDeviceID(*platform::audio::sharedPulseCaptureBackend());
  }
  static std::vector<AudioInputDevice> allInputDevices() {
    return allInputDevices(*platform::audio::sharedPulseCaptureBackend());
  }
  static std::vector<AudioInputDevice> inputDevices(bool includeVirtual) {
    return inputDevices(includeVirtual, *platform::audio::sharedPulseCaptureBackend());
  }

  std::string name() const override { return name_; }
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  // The device's values once a start has read them, the requested ones
  // before.
  std::int64_t sampleRate() const override;
  std::int64_t channelCount() const override;

  std::uint32_t deviceID() const { return deviceID_; }
  // Frames the conversion buffer holds; 0 while the source holds none.
  std::int64_t scratchFrameCapacity() const { return scratchFrameCapacity_; }
  // The device's input format; its channel count raised to the sum over all
  // its input streams when that is larger.
  std::expected<platform::audio::AudioStreamDescription, core::SourceError> readDeviceInputFormat();

  // One capture cycle (the backend's thread).
  void handleInputCycle(std::span<const platform::audio::AudioCaptureBuffer> buffers, std::optional<double> sampleTime);

 private:
  void freeScratch();
  void convertInto(float* destination, const std::uint8_t* source, std::size_t count) const;

  std::string name_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<spdlog::logger> logger_;
  std::uint32_t deviceID_;
  std::int64_t requestedSampleRate_;
  std::int64_t requestedChannelCount_;
  std::unique_ptr<platform::audio::AudioRecordStream> stream_;  // owner's thread only
  std::atomic<bool> running_{false};

  CaptureSampleQueue<core::CapturedAudioSamples> sampleBuffer_{maxBuffered};

  // Written by start (before any cycle), read by cycles and the getters.
  std::atomic<std::int64_t> deviceSampleRate_{48000};
  std::atomic<std::int64_t> deviceChannelCount_{0};
  bool deviceIsInterleaved_ = true;
  std::uint32_t deviceBitsPerChannel_ = 32;
  bool deviceFormatIsFloat_ = true;
  std::unique_ptr<float[]> scratchBuffer_;
  std::int64_t scratchFrameCapacity_ = 0;
};

}  // namespace qel::capture
