// What the machine plays, captured without picture: a record stream on the
// monitor of the sound server's default output, asked for 32-bit float at
// `captureFormat` (the server converts). Only 32-bit float blocks are taken;
// planar ones are interleaved; at most 32 blocks wait for the consumer, the
// oldest dropped first. A monitor hears everything the output plays, this
// application's own sound included.
//
// Threads: the owner calls start, stop, nextSamples, sampleRate and
// channelCount (start and stop never at the same time); blocks arrive on the
// capture backend's thread. bufferLock_ guards captureFormat_ (the
// sample queue has its own lock) and is held for no call out of this class; the backend's
// own lock is never taken while it is held. running_ is an atomic read
// without the lock; loggedFirstFrame_ is touched only by the block handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "capture/capture_sample_queue.hpp"
#include "core/audio_source.hpp"
#include "platform/audio/audio_capture_backend.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class SystemAudioSource final : public core::AudioSource {
 public:
  struct CaptureFormat {
    std::int64_t channelCount = 0;
    std::int64_t sampleRate = 0;
  };

  static constexpr std::size_t maxBuffered = 32;

  SystemAudioSource(
      std::int64_t sampleRate, std::int64_t channelCount,
      std::shared_ptr<platform::audio::AudioCaptureBackend> backend = platform::audio::sharedPulseCaptureBackend());
  ~SystemAudioSource() override;

  std::string name() const override;
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  // The oldest waiting block; waits once, about 0.1 s, when none waits and
  // the source runs.
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  std::int64_t sampleRate() const override;
  std::int64_t channelCount() const override;

  // One delivered block (the backend's thread).
  void handleAudioSampleBuffer(const platform::audio::AudioCaptureBlock& block);

 private:
  std::shared_ptr<platform::audio::AudioCaptureBackend> backend_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<platform::audio::AudioRecordStream> stream_;  // owner's thread only
  std::atomic<bool> running_{false};

  mutable std::mutex bufferLock_;
  CaptureFormat captureFormat_;  // guarded by bufferLock_
  CaptureSampleQueue<core::CapturedAudioSamples> sampleBuffer_{maxBuffered};

  bool loggedFirstFrame_ = false;  // block handler only; never reset
};

}  // namespace qel::capture
