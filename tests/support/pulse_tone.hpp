// A tone played into a sink of a PulseAudio server on a thread of its own
// (libpulse-simple), and the measures the capture tests read it back with:
// RMS level and the Goertzel power at one frequency.
//
// Thread note: a PulseTonePlayer is made and destroyed on one thread; its
// writer thread ends with it.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class PulseTonePlayer {
 public:
  // Plays `frequency` Hz at `amplitude` (peak, full scale 1) in float32
  // stereo at 48 kHz on `sink`, until destroyed.
  PulseTonePlayer(const std::string& server, const std::string& sink, double frequency, float amplitude) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = 48000;
    spec.channels = 2;
    int error = 0;
    handle_ = pa_simple_new(server.c_str(), "qel capture test", PA_STREAM_PLAYBACK, sink.c_str(), "test tone", &spec,
                            nullptr, nullptr, &error);
    if (!handle_) return;
    thread_ = std::thread([this, frequency, amplitude] {
      std::vector<float> block(2 * 480);
      std::uint64_t frame = 0;
      while (!stopping_) {
        for (std::size_t k = 0; k < block.size() / 2; ++k, ++frame) {
          const auto value = static_cast<float>(
              amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / 48000.0));
          block[2 * k] = value;
          block[2 * k + 1] = value;
        }
        int writeError = 0;
        // Blocks at the server's pace: 10 ms a call.
        if (pa_simple_write(handle_, block.data(), block.size() * sizeof(float), &writeError) < 0) return;
      }
    });
  }
  ~PulseTonePlayer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (handle_) pa_simple_free(handle_);
  }
  PulseTonePlayer(const PulseTonePlayer&) = delete;
  PulseTonePlayer& operator=(const PulseTonePlayer&) = delete;

  bool playing() const { return handle_ != nullptr; }

 private:
  pa_simple* handle_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

inline double rmsOf(std::span<const float> samples) {
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Power of `frequency` in `samples` (mono, at `rate`), normalised so a sine
// of peak A gives about A² / 4.
inline double goertzelPower(std::span<const float> samples, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double previous = 0;
  double beforePrevious = 0;
  for (const float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  const double n = static_cast<double>(samples.size());
  return power / (n * n);
}

}  // namespace qel::test
