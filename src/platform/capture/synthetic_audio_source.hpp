// The synthetic twin of a microphone: a steady 440 Hz tone at a quarter of
// full scale with a click (2.5 ms at 0.9 of full scale) at the start of
// every second, in 20 ms blocks paced on the real clock. A listener tells
// the tone from silence by its level and finds the clicks by their peaks.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

inline constexpr float kSyntheticToneLevel = 0.25f;
inline constexpr float kSyntheticClickLevel = 0.9f;

class SyntheticAudioSource final : public AudioCaptureSource {
 public:
  explicit SyntheticAudioSource(AudioCaptureSettings settings);
  ~SyntheticAudioSource() override;

  void start(Handler handler) override;
  void stop() override;
  std::string description() const override { return "synthetic microphone"; }

  // The block of `frames` frames that starts at sample `firstFrame`.
  static CapturedSound block(int sampleRate, int channels, std::uint64_t firstFrame, int frames);

 private:
  AudioCaptureSettings settings_;
  std::jthread thread_;
};

}  // namespace qel::platform::capture
