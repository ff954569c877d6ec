// The sending side's audio path, from a capture source to encoded programme
// audio. Each start begins a run: the source is leased (one run per source,
// process-wide) and started, the encoder for the format is built (AAC, Opus
// or none for PCM), and a capture thread polls the source, reconciles each
// block to the target rate and layout, conditions it (gain, mute ramp,
// true-peak limiter), shifts its time by the audio delay, encodes it and
// hands the units (or, for PCM, the conditioned Float32 bytes) to the
// callbacks, counting in the session's diagnostics. A run ends when both
// its capture thread has finished and its source has stopped, whichever
// comes last. Logs through "qel.pipeline.audio".
//
// Threads: start, stop, the controls and the getters from any thread;
// callbacks run on the capture thread. lifecycleLock_ guards the run, its
// lifetime and the callbacks, and is never held while calling the source,
// an encoder or a callback. Lock order: lifecycleLock_, then a lifetime's
// lock or the source lease's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/conditioning/audio_conditioner.hpp"
#include "codecs/aac_encoder_wrapper.hpp"
#include "codecs/opus_encoder_wrapper.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/audio_source.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/encoded_audio.hpp"
#include "core/session_diagnostics.hpp"
#include "services/streamer/audio_pipeline_errors.hpp"
#include "services/streamer/opus_programme_encoder.hpp"
#include "transport/description/stream_metadata.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

class AudioPipeline : public std::enable_shared_from_this<AudioPipeline> {
 public:
  using EncodedCallback = std::function<void(const core::EncodedAudio&)>;
  // Interleaved Float32 at the target rate and layout; time in µs.
  using RawCallback = std::function<void(std::span<const std::uint8_t> bytes, std::uint64_t timestampUs)>;
  using MeterCallback = std::function<void(const core::CapturedAudioSamples&)>;

  static constexpr double maxAudioDelaySeconds = 60;

  // How a run makes and drives its encoders; the defaults are the real
  // ones, tests script failures through them.
  struct Codecs {
    using AacResult = std::expected<std::unique_ptr<codecs::AACEncoderWrapper>, core::AudioEncodingError>;
    using OpusResult = std::expected<std::unique_ptr<OpusProgrammeEncoder>, core::AudioEncodingError>;
    std::function<AacResult(const core::AudioEncodingSettings&)> makeAac;
    std::function<OpusResult(const core::AudioEncodingSettings&, bool allowsExtension)> makeOpus;
    std::function<codecs::AudioEncodeResult(codecs::AACEncoderWrapper&, const core::CapturedAudioSamples&)> encodeAac;
    static Codecs real();
  };

  // Normalises the settings; starts nothing. `diagnostics` may be null.
  static std::shared_ptr<AudioPipeline> create(const core::AudioEncodingSettings& settings,
                                               std::shared_ptr<core::SessionDiagnostics> diagnostics,
                                               bool allowsOpusExtension, Codecs codecs = Codecs::real());
  ~AudioPipeline();
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  // The settings a pipeline runs with for the ones asked for.
  static core::AudioEncodingSettings normalisedSettings(const core::AudioEncodingSettings& requested);

  // `alreadyStarted`: the caller has started the source itself (it is also
  // the video source). A second start while a run is active does nothing.
  std::expected<void, AudioPipelineStartError> start(std::shared_ptr<core::AudioSource> source,
                                                     bool alreadyStarted = false);
  // Cancels the current run; nothing without one, or a second time.
  void stop();
  // True once no run is active; waits at most `timeout` for the current one
  // to finish.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  void setEncodedCallback(EncodedCallback callback);
  void setRawCallback(RawCallback callback);
  void setMeterCallback(MeterCallback callback);

  void setMuted(bool muted);
  // The whole list to the programme; entries 9 onwards to the stem bank.
  void setChannelGains(std::span<const float> gains);
  void setLimiterEnabled(bool enabled);
  void setLimiterCeiling(double dBTP);
  // Clamped to 0…60 s; negative, infinite or NaN stores 0.
  void setAudioDelay(double seconds);
  std::int64_t audioDelayMicros() const { return audioDelayMicrosAtomic_.load(std::memory_order_relaxed); }

  core::AudioEncodingSettings effectiveSettings() const;
  std::optional<std::vector<std::uint8_t>> aacAudioSpecificConfig() const;
  std::optional<std::vector<std::uint8_t>> opusHead() const;
  // The stream description's audio block for the current run.
  transport::AudioConfig audioConfig() const;

  const core::AudioEncodingSettings& settings() const { return settings_; }
  const audio::AudioConditioner& programmeConditioner() const { return conditioner_; }
  // Present for a 16-channel Opus programme that may carry its stem bank.
  const audio::AudioConditioner* stemConditioner() const { return stemConditioner_.get(); }

 private:
  struct Lifetime;
  struct Run;

  AudioPipeline(const core::AudioEncodingSettings& settings, std::shared_ptr<core::SessionDiagnostics> diagnostics,
                bool allowsOpusExtension, Codecs codecs);
  std::expected<std::shared_ptr<Run>, AudioPipelineStartError> makeRun(std::shared_ptr<Lifetime> lifetime,
                                                                       std::shared_ptr<core::AudioSource> source);
  void audioCaptureLoop(Run& run);
  void deliver(Run& run, const core::CapturedAudioSamples& block);
  void stopSourceIfNeeded(Run& run);
  void finishCapture(Run& run);
  void finishRun(Run& run);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<core::SessionDiagnostics> diagnostics_;
  mutable std::mutex lifecycleLock_;
  std::condition_variable idle_;
  std::shared_ptr<Lifetime> lifetime_;  // guarded by lifecycleLock_
  std::shared_ptr<Run> run_;            // guarded by lifecycleLock_
  core::AudioEncodingSettings settings_;
  bool allowsOpusExtension_ = false;
  Codecs codecs_;
  std::atomic<std::int64_t> audioDelayMicrosAtomic_{0};
  audio::AudioConditioner conditioner_;
  std::unique_ptr<audio::AudioConditioner> stemConditioner_;
  EncodedCallback encodedCallback_;  // guarded by lifecycleLock_
  RawCallback rawCallback_;          // guarded by lifecycleLock_
  MeterCallback meterCallback_;      // guarded by lifecycleLock_
};

}  // namespace qel::services
