/*
 * Makes a test tone with a click each second and delivers it in real time from a thread. start()
 * ends an earlier run, then calls block() for successive sample positions, counting from 0 on
 * every start. stop() joins the thread, so it must not be called from the handler.
 */
#include "platform/capture/synthetic_audio_source.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qel::platform::capture {

SyntheticAudioSource::SyntheticAudioSource(AudioCaptureSettings settings) : settings_(settings) {}

SyntheticAudioSource::~SyntheticAudioSource() { stop(); }

// Depends only on its arguments, so neighbouring blocks join without a seam. sampleRate must be
// positive, as positions are taken modulo it.
CapturedSound SyntheticAudioSource::block(int sampleRate, int channels, std::uint64_t firstFrame, int frames) {
  CapturedSound sound;
  sound.channels = channels;
  sound.sampleRate = sampleRate;
  sound.samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  const auto clickFrames = static_cast<std::uint64_t>(sampleRate) / 400;  // 2.5 ms
  for (int i = 0; i < frames; ++i) {
    const std::uint64_t frame = firstFrame + static_cast<std::uint64_t>(i);
    const std::uint64_t inSecond = frame % static_cast<std::uint64_t>(sampleRate);
    // The position within the second is enough: 440 whole cycles fit in a second, so the sine
    // meets itself at the wrap, and the numbers stay small on long runs.
    const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(inSecond) / sampleRate;
    // At 48000 Hz the click covers frames 0 to 119 of each second; frame 120 is the first of the
    // tone.
    const float value = inSecond < clickFrames ? kSyntheticClickLevel
                                               : kSyntheticToneLevel * static_cast<float>(std::sin(phase));
    for (int c = 0; c < channels; ++c) sound.samples[static_cast<std::size_t>(i * channels + c)] = value;
  }
  return sound;
}

void SyntheticAudioSource::start(Handler handler) {
  stop();
  const auto settings = settings_;
  thread_ = std::jthread([settings, handler = std::move(handler)](std::stop_token stop) {
    const int frames = settings.sampleRate / 50;  // 20 ms
    const auto interval = std::chrono::milliseconds(20);
    auto due = MonotonicClock::now();
    for (std::uint64_t first = 0; !stop.stop_requested(); first += static_cast<std::uint64_t>(frames)) {
      std::this_thread::sleep_until(due);
      // The stop may have been asked for during the sleep; no further block is delivered then.
      if (stop.stop_requested()) break;
      auto sound = block(settings.sampleRate, settings.channels, first, frames);
      sound.captureTime = MonotonicClock::now();
      handler(std::move(sound));
      due += interval;
      // Sound keeps its own time: a late block is followed by the next one
      // at once, never skipped (the clicks stay a second apart in samples).
    }
  });
}

void SyntheticAudioSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
}

}  // namespace qel::platform::capture
