// A microphone through the sound server (libpulse's simple API): float
// samples at the settings' rate and channels, read in 20 ms blocks.
#pragma once

#include <expected>
#include <string>
#include <thread>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

class PulseMicrophoneSource final : public AudioCaptureSource {
 public:
  // Connects to the sound server and opens its default input (or the
  // source the settings name). Error: why not.
  static std::expected<std::unique_ptr<PulseMicrophoneSource>, std::string> open(const AudioCaptureSettings& settings);
  ~PulseMicrophoneSource() override;

  void start(Handler handler) override;
  void stop() override;
  std::string description() const override { return description_; }

 private:
  struct Stream;
  PulseMicrophoneSource(AudioCaptureSettings settings, std::unique_ptr<Stream> stream);

  AudioCaptureSettings settings_;
  std::string description_;
  std::unique_ptr<Stream> stream_;
  std::jthread thread_;
};

}  // namespace qel::platform::capture
