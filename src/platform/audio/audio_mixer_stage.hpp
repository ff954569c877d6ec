// The stage between the player node and the device: passes the node's
// planes through when the device takes the node's format, and otherwise
// downmixes (or spreads) channels by the format's layout and resamples with
// libswresample to the device's rate.
//
// Threads: prepare() and the destructor on the controller, before and after
// the stream runs; render() on the render thread only, without allocation
// (prepare() sizes and warms every buffer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio/audio_format.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform::audio {

class AudioMixerStage {
 public:
  // Pulls `frames` node frames into the node's planes; `delay` is how much
  // later than the device's current frame the first of them is heard.
  using Pull = void (*)(void* context, float* const* planes, std::int64_t frames, Duration delay);

  AudioMixerStage();
  ~AudioMixerStage();
  AudioMixerStage(const AudioMixerStage&) = delete;
  AudioMixerStage& operator=(const AudioMixerStage&) = delete;

  // False when the conversion cannot be set up.
  bool prepare(const AudioFormat& nodeFormat, double deviceRate, std::int64_t deviceChannels,
               std::int64_t maxDeviceFrames);
  bool converts() const { return converts_; }

  // Fills `frames` interleaved device frames, scaled by `volume`.
  void render(float* interleaved, std::int64_t frames, float volume, Pull pull, void* context) noexcept;

  // The coefficient of node channel `from` in device channel `to`.
  float gain(std::int64_t to, std::int64_t from) const;

 private:
  struct Resampler;

  void pullAndMix(std::int64_t frames, Duration delay, Pull pull, void* context) noexcept;

  AudioFormat node_{};
  double deviceRate_ = 0;
  std::int64_t deviceChannels_ = 0;
  std::int64_t chunkFrames_ = 0;
  bool converts_ = false;
  bool resamples_ = false;
  std::vector<float> matrix_;  // deviceChannels_ × node channels
  std::vector<float> nodeSamples_;
  std::vector<float*> nodePlanes_;
  std::vector<float> mixedSamples_;
  std::vector<float*> mixedPlanes_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> fifo_;  // interleaved device frames made, not yet rendered
  std::int64_t fifoFrames_ = 0;
};

}  // namespace qel::platform::audio
