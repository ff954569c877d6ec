// A steady sine on every channel as a sound source: the test signal's
// companion tone. It hands its sound out in 10 ms blocks as real time
// passes from its start, as a capture card gives no more sound than it has
// heard, and each block carries on the phase of the one before.
//
// Threads: start and stop from the owner, nextSamples() from the audio
// pipeline's capture thread; one mutex guards the running state.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio_source.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::capture {

class SineToneSource final : public core::AudioSource {
 public:
  struct Tone {
    double frequency = 1000;           // Hz
    float amplitude = 0.12589253F;     // -18 dBFS
    std::int64_t sampleRate = 48'000;  // Hz; kept within 100 ... 2^31 - 1
    std::int64_t channelCount = 2;     // kept within 1 ... 64
  };

  // `clocks` times the blocks and must outlive the source.
  explicit SineToneSource(Tone tone, const platform::Clocks& clocks = platform::SystemClocks::instance());

  std::string name() const override { return "Test Tone"; }
  // Begins the tone again from its first sample.
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  // The next 10 ms block once its time has come; none before that and
  // while stopped. A caller that falls behind gets the blocks it missed,
  // one per call.
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  std::int64_t sampleRate() const override { return tone_.sampleRate; }
  std::int64_t channelCount() const override { return tone_.channelCount; }

  const Tone& tone() const { return tone_; }

 private:
  const Tone tone_;
  const std::int64_t blockFrames_;
  const platform::Clocks& clocks_;

  std::mutex mutex_;
  bool running_ = false;                            // mutex_
  platform::MonotonicClock::time_point started_{};  // mutex_
  std::int64_t blocks_ = 0;                         // mutex_: blocks handed out since the start
};

}  // namespace qel::capture
