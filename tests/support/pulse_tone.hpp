// A tone played into a sink of a PulseAudio server on a thread of its own
// (libpulse-simple), and the measures the capture tests read it back with:
// RMS level and the Goertzel power at one frequency.
//
// Thread note: a PulseTonePlayer is made and destroyed on one thread; its
// writer thread ends with it.
#pragma once

#include <pulse/sample.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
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
    // A short buffer keeps the sink, and so its monitor, at a short
    // latency; the server's default of 2 s would have a monitor wait as long
    // for its first block.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    handle_ = pa_simple_new(server.c_str(), "qel capture test", PA_STREAM_PLAYBACK, sink.c_str(), "test tone", &spec,
                            nullptr, &attributes, &error);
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

// A 997 Hz tone at peak 0.5 on the test server's "qel_out", playing from
// the first call to the program's end: an idle null sink renders (and its
// monitor delivers) only every 2 s, so an output kept busy is what lets
// each capture's first block come at once. Null when it cannot play.
inline const PulseTonePlayer* sharedOutputTone(const std::string& server) {
  static const auto tone = [&] {
    auto player = std::make_unique<PulseTonePlayer>(server, "qel_out", 997, 0.5F);
    return player->playing() ? std::move(player) : nullptr;
  }();
  return tone.get();
}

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

// The played tone as read back from a mono capture at 48 kHz. On a loaded
// machine the tone's writer or the monitor can fall behind and leave
// stretches short or silent, at load 20 in more than half of them; both
// measures take the upper quartile of their stretches, the clean ones, so
// such gaps do not count against the code under test. A wrong gain, format
// or rate spoils every stretch alike and still fails.
struct ToneReading {
  double levelDb = -INFINITY;  // upper-quartile 20 ms RMS against a sine of peak 0.5
  double purity = 0;           // upper-quartile 100 ms power at 997 Hz over the larger of 900 and 1100 Hz
};

inline ToneReading readTone(std::span<const float> samples) {
  const auto upperQuartile = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto at = values.size() * 3 / 4;
    std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(at));
    return values[at];
  };
  std::vector<double> levels;
  for (std::size_t first = 0; first + 960 <= samples.size(); first += 960) levels.push_back(rmsOf(samples.subspan(first, 960)));
  // 100 ms: fine enough a resolution to tell 997 Hz from 900 and 1100 Hz.
  std::vector<double> purities;
  for (std::size_t first = 0; first + 4800 <= samples.size(); first += 4800) {
    const auto stretch = samples.subspan(first, 4800);
    const double atTone = goertzelPower(stretch, 997, 48000);
    purities.push_back(atTone /
                       std::max({goertzelPower(stretch, 900, 48000), goertzelPower(stretch, 1100, 48000), 1e-30}));
  }
  ToneReading reading;
  reading.levelDb = 20 * std::log10(upperQuartile(std::move(levels)) / (0.5 / std::sqrt(2.0)));
  reading.purity = upperQuartile(std::move(purities));
  return reading;
}

}  // namespace qel::test
