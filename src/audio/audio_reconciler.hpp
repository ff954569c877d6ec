// Brings captured or decoded PCM of any rate, channel count and sample
// format to one target: interleaved Float32 at a target rate and channel
// count, optionally keeping channels in their order.
//
// One libswresample resampler per input shape, rebuilt when the shape or the
// target changes and never flushed between blocks, so its filter state runs
// on from block to block; output timestamps stay continuous while it
// resamples. A source whose layout names its speakers is remixed by those
// labels (a labelled 5.1 becomes a stereo downmix, with FFmpeg's mixing
// coefficients); any other source is copied lane by lane.
//
// Threads: driven by one caller at a time; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/captured_audio_samples.hpp"
#include "platform/media/media_time.hpp"

namespace qel::audio {

class AudioReconciler {
 public:
  struct Target {
    std::int64_t sampleRate = 0;  // Hz
    std::int64_t channelCount = 0;
    bool preserveChannelOrder = false;
    friend bool operator==(const Target&, const Target&) = default;
  };

  AudioReconciler(std::int64_t sampleRate, std::int64_t channelCount, bool preserveChannelOrder, bool isFilePlayback);
  ~AudioReconciler();
  AudioReconciler(const AudioReconciler&) = delete;
  AudioReconciler& operator=(const AudioReconciler&) = delete;

  // A different target forgets the input shape, so the next block rebuilds.
  void updateTarget(const Target& target);

  // The block in the target shape; the block itself when it already has
  // that shape; none when it cannot be converted (or produced no frames yet).
  std::optional<core::CapturedAudioSamples> convert(const core::CapturedAudioSamples& input);

  const Target& target() const { return target_; }
  std::int64_t errorCount() const { return errorCount_; }
  std::int64_t rebuildCount() const { return rebuildCount_; }
  // The make-up gain of the current conversion (part of its mixing matrix).
  float outputGain() const { return outputGain_; }
  // Whether the current source was remixed by its speaker labels.
  bool labelledInput() const { return labelledInput_; }
  // Which resampling engine libswresample runs here: "soxr" where it has
  // it, else "swr".
  static const char* resamplerEngine();

 private:
  struct InputSignature {
    std::int64_t sampleRate = 0;
    std::int64_t channelCount = 0;
    core::AudioSampleFormat format = core::AudioSampleFormat::float32;
    std::optional<platform::AudioFormatDescription> formatDescription;
    friend bool operator==(const InputSignature&, const InputSignature&) = default;
  };
  struct ResampleTiming {
    platform::MediaTime nextInput;
    platform::MediaTime nextOutput;
  };
  struct Converter;

  bool rebuildConverter(const InputSignature& input,
                        const std::optional<std::vector<platform::AudioChannelLabel>>& sourceLabels);
  std::optional<core::CapturedAudioSamples> convertBlock(const core::CapturedAudioSamples& input);

  bool isFilePlayback_;
  Target target_;
  std::optional<InputSignature> lastInput_;
  std::unique_ptr<Converter> converter_;  // absent when input and target agree
  float outputGain_ = 1.0f;
  std::optional<ResampleTiming> resampleTiming_;
  bool labelledInput_ = false;
  std::int64_t errorCount_ = 0;
  std::int64_t rebuildCount_ = 0;
};

}  // namespace qel::audio
