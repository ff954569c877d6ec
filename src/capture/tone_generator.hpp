// The sound of the output test: a sine per channel at -18 dBFS, 1 kHz on
// every channel or, for channel identification, 300 + 220·c Hz on channel c
// so that a listener (or a filter) can tell the channels apart.
//
// A block depends only on the absolute sample positions it covers, so blocks
// rendered one frame at a time join without a step in phase, however long the
// test runs. Threads: render() keeps no state and may run anywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/output_test_audio.hpp"

namespace qel::capture {

class ToneGenerator {
 public:
  static constexpr float kMinus18dBFS = 0.12589253f;

  // `channels` below 1 counts as 1.
  ToneGenerator(OutputTestAudio mode, std::int64_t channels, double sampleRate = 48000,
                float amplitude = kMinus18dBFS);

  OutputTestAudio mode() const { return mode_; }
  std::int64_t channels() const { return channels_; }
  double sampleRate() const { return sampleRate_; }
  float amplitude() const { return amplitude_; }

  // The frequency of channel `channel` (from 0).
  double frequency(std::int64_t channel) const;

  // (to - from) sample frames of interleaved 32-bit floats as bytes; empty
  // when `to` is not after `from`.
  std::vector<std::uint8_t> render(std::int64_t from, std::int64_t to) const;
  // The same into `samples` (resized), for callers that reuse one block.
  void render(std::int64_t from, std::int64_t to, std::vector<float>& samples) const;

 private:
  OutputTestAudio mode_;
  std::int64_t channels_;
  double sampleRate_;
  float amplitude_;
};

}  // namespace qel::capture
