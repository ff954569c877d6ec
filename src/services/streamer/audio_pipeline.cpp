/*
 * Drives one cancellable capture run at a time: start leases and starts a source, builds a Run and
 * gives it to a detached thread, which meters, reconciles, conditions and delays each block before
 * deliver encodes it and calls the callbacks. Ending a run takes two parties, the capture thread
 * and the caller that stops the source. They meet through the flags in Lifetime, and the later of
 * the two calls finishRun, which frees the pipeline and the lease for the next start. The
 * conditioners belong to the pipeline, not to a run, so gains and mute are set on them directly.
 */
#include "services/streamer/audio_pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/audio_reconciler.hpp"
#include "codecs/aac_encoder_wrapper.hpp"
#include "platform/data/base64.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/audio_encoding_error_text.hpp"
#include "services/streamer/audio_pipeline_source_lease.hpp"
#include "services/streamer/file_playback_source.hpp"
#include "services/streamer/opus_programme_encoder.hpp"

namespace qel::services {
namespace {

using core::AudioChannelLayout;
using core::AudioFormat;
using Lifecycle = AudioPipelineLifecycleError;

constexpr std::int64_t kStemBankChannels = 8;
// The thread's full label; Linux keeps 15 characters of a thread's name.
constexpr const char* kCaptureThreadLabel = "qel.audio-capture";
constexpr const char* kCaptureThreadName = "qel.audio-cap";

transport::SMAudioCodec codecOf(AudioFormat format) {
  switch (format) {
    case AudioFormat::pcm: return transport::SMAudioCodec::pcm;
    case AudioFormat::aac: return transport::SMAudioCodec::aac;
    case AudioFormat::opus: return transport::SMAudioCodec::opus;
  }
  return transport::SMAudioCodec::none;
}

// The cast to void yields the address of the most derived object, so a source reached through
// different base classes still has one identity for the lease.
const void* identityOf(const core::AudioSource& source) { return dynamic_cast<const void*>(&source); }

// Whole microseconds of a block's time; 0 for a time that is negative, not
// finite or beyond what 64 bits of microseconds hold.
std::uint64_t timestampMicros(const platform::MediaTime& time) {
  const double seconds = time.seconds();
  // The limit is 2^64 divided by 1,000,000; casting a larger, negative or NaN product to an
  // unsigned integer would be undefined. A time of 1.5 s gives 1500000.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18'446'744'073'709.55) return 0;
  return static_cast<std::uint64_t>(seconds * 1'000'000);
}

}  // namespace

// The flags of one run, shared by start, stop and the capture thread. They only ever go from false
// to true; a new run gets a new Lifetime, so a late party of an old run cannot disturb its
// successor.
struct AudioPipeline::Lifetime {
  std::mutex lock;
  bool cancelled = false;
  bool captureFinished = false;
  bool sourceStopped = false;
  // Set before the source's stop is called, sourceStopped after it returns; the gap lets a second
  // caller leave without stopping the source twice.
  bool sourceStopScheduled = false;
  // Makes sure that only one party calls finishRun.
  bool completionClaimed = false;

  bool isCancelled() {
    std::lock_guard guard(lock);
    return cancelled;
  }
};

// What one run needs, held by run_ and by the capture thread. At most one of the two encoders
// exists, and neither for PCM.
struct AudioPipeline::Run {
  std::shared_ptr<Lifetime> lifetime;
  std::shared_ptr<core::AudioSource> source;
  core::AudioEncodingSettings settings;
  std::unique_ptr<codecs::AACEncoderWrapper> aacEncoder;
  // Copied from the encoder when the run is made, so getters can read it without touching the
  // encoder the capture thread is using.
  std::optional<std::vector<std::uint8_t>> aacConfiguration;
  std::unique_ptr<OpusProgrammeEncoder> opusEncoder;
  std::unique_ptr<audio::AudioReconciler> reconciler;
  // The reconciler's last word on channel labels, for readers off the
  // capture thread.
  std::atomic<bool> labelledInput{false};
};

// Mono and custom both count as one channel. AAC is capped at 6 channels and Opus at 8, except
// that surround151 passes through for Opus; both run at 48000 Hz. An eight-channel request thus
// becomes six channels for AAC and stays eight for Opus. PCM keeps its rate, raised to at least 1.
core::AudioEncodingSettings AudioPipeline::normalisedSettings(const core::AudioEncodingSettings& requested) {
  const bool asksForLayout =
      requested.channelLayout != AudioChannelLayout::mono && requested.channelLayout != AudioChannelLayout::custom;
  const std::int64_t count = asksForLayout ? core::channelCount(requested.channelLayout) : 1;
  auto settings = requested;
  switch (requested.format) {
    case AudioFormat::pcm:
      settings.channelLayout = core::audioChannelLayoutForChannelCount(count);
      settings.sampleRate = std::max<std::int64_t>(requested.sampleRate, 1);
      break;
    case AudioFormat::aac:
      settings.channelLayout = core::audioChannelLayoutForChannelCount(std::min<std::int64_t>(count, 6));
      settings.sampleRate = 48000;
      break;
    case AudioFormat::opus:
      settings.channelLayout = requested.channelLayout == AudioChannelLayout::surround151
                                   ? AudioChannelLayout::surround151
                                   : core::audioChannelLayoutForChannelCount(std::min<std::int64_t>(count, 8));
      settings.sampleRate = 48000;
      break;
  }
  return settings;
}

AudioPipeline::Codecs AudioPipeline::Codecs::real() {
  Codecs codecs;
  codecs.makeAac = [](const core::AudioEncodingSettings& settings) {
    return codecs::AACEncoderWrapper::create(settings);
  };
  codecs.makeOpus = [](const core::AudioEncodingSettings& settings, bool allowsExtension) {
    return OpusProgrammeEncoder::create(settings, allowsExtension);
  };
  codecs.encodeAac = [](codecs::AACEncoderWrapper& encoder, const core::CapturedAudioSamples& block) {
    return encoder.encode(block);
  };
  return codecs;
}

std::shared_ptr<AudioPipeline> AudioPipeline::create(const core::AudioEncodingSettings& settings,
                                                     std::shared_ptr<core::SessionDiagnostics> diagnostics,
                                                     bool allowsOpusExtension, Codecs codecs) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is required
  // because start calls shared_from_this.
  return std::shared_ptr<AudioPipeline>(
      new AudioPipeline(settings, std::move(diagnostics), allowsOpusExtension, std::move(codecs)));
}

AudioPipeline::AudioPipeline(const core::AudioEncodingSettings& settings,
                             std::shared_ptr<core::SessionDiagnostics> diagnostics, bool allowsOpusExtension,
                             Codecs codecs)
    : logger_(platform::logger("qel.pipeline.audio")),
      diagnostics_(std::move(diagnostics)),
      settings_(normalisedSettings(settings)),
      allowsOpusExtension_(allowsOpusExtension),
      codecs_(std::move(codecs)) {
  const auto real = Codecs::real();
  // Empty entries fall back to the real functions, so a caller may replace just one of them.
  if (!codecs_.makeAac) codecs_.makeAac = real.makeAac;
  if (!codecs_.makeOpus) codecs_.makeOpus = real.makeOpus;
  if (!codecs_.encodeAac) codecs_.encodeAac = real.encodeAac;
  // Decided once from the normalised settings and never changed afterwards, which lets the setters
  // test the pointer without a lock.
  if (settings_.format == AudioFormat::opus && settings_.channelLayout == AudioChannelLayout::surround151 &&
      allowsOpusExtension_) {
    stemConditioner_ = std::make_unique<audio::AudioConditioner>();
  }
}

AudioPipeline::~AudioPipeline() = default;

std::expected<void, AudioPipelineStartError> AudioPipeline::start(std::shared_ptr<core::AudioSource> source,
                                                                  bool alreadyStarted) {
  const void* identity = identityOf(*source);
  auto& lease = AudioPipelineSourceLease::shared();
  std::shared_ptr<Lifetime> lifetime;
  {
    std::unique_lock lock(lifecycleLock_);
    // An active run makes this call a successful no-op, even for a different source; a cancelled
    // run that has not finished yet is an error, and the caller can use waitUntilIdle before
    // trying again.
    if (lifetime_) {
      if (lifetime_->isCancelled()) return std::unexpected(AudioPipelineStartError{Lifecycle::previousRunStopping});
      return {};
    }
    if (!lease.acquire(identity)) return std::unexpected(AudioPipelineStartError{Lifecycle::sourceStillInUse});
    lifetime = std::make_shared<Lifetime>();
    // Published before the source starts, so a concurrent stop has something to cancel and a
    // second start sees the pipeline as taken.
    lifetime_ = lifetime;
  }

  // Undoes a partial start. The source is stopped before its lease is released, so no other
  // pipeline can lease it and then have it stopped underneath. The lease goes before lifetime_ is
  // cleared, so a start that finds this pipeline idle also finds the lease free.
  const auto fail = [&](AudioPipelineStartError error, bool sourceMayRun) {
    if (sourceMayRun && !alreadyStarted) source->stop();
    lease.release(identity);
    {
      std::lock_guard lock(lifecycleLock_);
      if (lifetime_ == lifetime) {
        lifetime_.reset();
        run_.reset();
      }
    }
    idle_.notify_all();
    return std::unexpected(std::move(error));
  };

  // A stop arriving before run_ is set only marks the lifetime as cancelled, since it has no run
  // whose source it could stop; start has to notice and clean up itself.
  if (lifetime->isCancelled()) return fail({Lifecycle::startCancelled}, false);
  if (!alreadyStarted) {
    if (auto started = source->start(); !started) return fail({started.error()}, true);
  }
  if (lifetime->isCancelled()) return fail({Lifecycle::startCancelled}, true);
  auto made = makeRun(lifetime, source);
  if (!made) return fail(made.error(), true);
  std::shared_ptr<Run> run = std::move(*made);

  bool cancelledMeanwhile = false;
  {
    std::lock_guard lock(lifecycleLock_);
    run_ = run;
    // Read under the same lock that publishes run_: a concurrent stop either finds the run and
    // stops its source, or has already cancelled and is seen here. Should both happen,
    // sourceStopScheduled lets one through.
    cancelledMeanwhile = lifetime->isCancelled();
  }
  if (cancelledMeanwhile) stopSourceIfNeeded(*run);

  // Started even when the run is already cancelled, because the run ends only after finishCapture
  // has been called. The thread holds the pipeline and the run, so neither is destroyed while the
  // loop works, and a pipeline that is never stopped stays alive.
  std::thread([self = shared_from_this(), run] {
    ::pthread_setname_np(::pthread_self(), kCaptureThreadName);
    self->audioCaptureLoop(*run);
  }).detach();

  logger_->debug("Audio capture thread {} started (user-interactive)", kCaptureThreadLabel);
  logger_->info("Audio pipeline started: {}ch {} @ {}Hz", core::channelCount(settings_.channelLayout),
                audioFormatName(settings_.format), settings_.sampleRate);
  return {};
}

std::expected<std::shared_ptr<AudioPipeline::Run>, AudioPipelineStartError> AudioPipeline::makeRun(
    std::shared_ptr<Lifetime> lifetime, std::shared_ptr<core::AudioSource> source) {
  auto run = std::make_shared<Run>();
  run->lifetime = std::move(lifetime);
  run->settings = settings_;
  switch (settings_.format) {
    case AudioFormat::aac: {
      auto encoder = codecs_.makeAac(settings_);
      if (!encoder) return std::unexpected(AudioPipelineStartError{encoder.error()});
      run->aacEncoder = std::move(*encoder);
      run->aacConfiguration = run->aacEncoder->audioSpecificConfig();
      // Replaces the requested bitrate with the one the encoder reports; effectiveSettings then
      // shows it while the run is active.
      run->settings.bitrate = run->aacEncoder->statistics().currentBitrate;
      break;
    }
    case AudioFormat::opus: {
      auto encoder = codecs_.makeOpus(settings_, allowsOpusExtension_);
      if (!encoder) return std::unexpected(AudioPipelineStartError{encoder.error()});
      run->opusEncoder = std::move(*encoder);
      break;
    }
    case AudioFormat::pcm: break;
  }
  run->reconciler = std::make_unique<audio::AudioReconciler>(
      settings_.sampleRate, core::channelCount(settings_.channelLayout), false, isFilePlaybackSource(*source));
  run->source = std::move(source);
  return run;
}

// Polls until cancelled. The flag is checked again after each step that may take time, so a stop
// drops the block in hand instead of delivering it.
void AudioPipeline::audioCaptureLoop(Run& run) {
  Lifetime& lifetime = *run.lifetime;
  const bool stemLayout =
      run.settings.format == AudioFormat::opus && run.settings.channelLayout == AudioChannelLayout::surround151;
  while (!lifetime.isCancelled()) {
    auto block = run.source->nextSamples();
    if (!block) {
      // Keeps the loop from spinning while the source has no block ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (lifetime.isCancelled()) break;
    // Counts blocks taken from the source, not sample frames, and includes those the reconciler
    // turns into nothing.
    if (diagnostics_) diagnostics_->audioFramesSent.fetch_add(1, std::memory_order_relaxed);
    MeterCallback meter;
    {
      std::lock_guard lock(lifecycleLock_);
      // Copied under the lock and called outside it, so the callback may itself use the pipeline's
      // setters without deadlock. It sees the block as captured, before gain, mute and delay.
      meter = meterCallback_;
    }
    if (meter) meter(*block);

    if (lifetime.isCancelled()) break;
    if (stemLayout) {
      // The target follows each block's width: a 2-channel block is reconciled to 8 channels, a
      // 12-channel block to 16.
      const bool programmeOnly = block->channelCount <= kStemBankChannels;
      run.reconciler->updateTarget({run.settings.sampleRate, programmeOnly ? 8 : 16, !programmeOnly});
    }
    auto converted = run.reconciler->convert(*block);
    run.labelledInput.store(run.reconciler->labelledInput(), std::memory_order_relaxed);
    if (!converted) continue;

    if (lifetime.isCancelled()) break;
    // Opus is left out because deliver passes the conditioners into its encoder; conditioning here
    // as well would apply the gains twice.
    if (run.settings.format != AudioFormat::opus) converted = conditioner_.process(*converted);
    if (const auto delay = audioDelayMicrosAtomic_.load(std::memory_order_relaxed); delay != 0) {
      // Moves only the timestamp; the samples are untouched. A delay of 0.25 s adds
      // 250000/1000000.
      converted->timestamp = converted->timestamp + platform::MediaTime(delay, 1'000'000);
    }

    if (lifetime.isCancelled()) break;
    deliver(run, *converted);
  }
  finishCapture(run);
}

// An encoding failure is logged and costs only this block, since the capture loop goes on with the
// next one.
void AudioPipeline::deliver(Run& run, const core::CapturedAudioSamples& block) {
  Lifetime& lifetime = *run.lifetime;
  // Fetched anew for each unit, so a callback replaced in the middle of a block applies from the
  // next unit. Bytes are counted even when no callback is set.
  const auto encodedCallback = [&] {
    std::lock_guard lock(lifecycleLock_);
    return encodedCallback_;
  };
  const auto countBytes = [&](std::uint64_t bytes) {
    if (diagnostics_) diagnostics_->audioBytesSent.fetch_add(bytes, std::memory_order_relaxed);
  };

  switch (run.settings.format) {
    case AudioFormat::aac: {
      auto result = codecs_.encodeAac(*run.aacEncoder, block);
      if (result.error) {
        logger_->error("AAC encode failed: {}", audioEncodingErrorText(*result.error));
        return;
      }
      for (const auto& unit : result.packets) {
        if (lifetime.isCancelled()) return;
        if (auto callback = encodedCallback()) callback(unit);
        countBytes(static_cast<std::uint64_t>(unit.dataSize()));
      }
      return;
    }
    case AudioFormat::opus: {
      const OpusProgrammeEncoder::Conditioning programme = [this](const core::CapturedAudioSamples& samples) {
        return conditioner_.process(samples);
      };
      const OpusProgrammeEncoder::Conditioning stems = [this](const core::CapturedAudioSamples& samples) {
        // Without a stem conditioner the samples pass through unchanged.
        return stemConditioner_ ? stemConditioner_->process(samples) : samples;
      };
      auto units = run.opusEncoder->encode(block, programme, stems);
      if (!units) {
        logger_->error("Opus encode failed: {}", audioEncodingErrorText(units.error()));
        return;
      }
      for (const auto& unit : *units) {
        if (lifetime.isCancelled()) return;
        if (auto callback = encodedCallback()) callback(unit);
        const auto extension = unit.opusExtensionData ? core::byteCount(*unit.opusExtensionData) : 0;
        countBytes(static_cast<std::uint64_t>(unit.dataSize()) + extension);
      }
      return;
    }
    case AudioFormat::pcm: {
      if (lifetime.isCancelled()) return;
      const auto bytes = core::bytesOf(block.data);
      RawCallback raw;
      {
        std::lock_guard lock(lifecycleLock_);
        raw = rawCallback_;
      }
      if (raw) raw(bytes, timestampMicros(block.timestamp));
      countBytes(bytes.size());
      return;
    }
  }
}

// Returns without waiting for the capture thread; waitUntilIdle does that. With no run_ yet, the
// start in progress sees the flag and stops the source.
void AudioPipeline::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(lifecycleLock_);
    if (!lifetime_) return;
    {
      std::lock_guard flags(lifetime_->lock);
      if (lifetime_->cancelled) return;
      lifetime_->cancelled = true;
    }
    // The copy keeps the run alive after the lock is released, even if the capture thread finishes
    // it meanwhile.
    run = run_;
  }
  if (run) stopSourceIfNeeded(*run);
}

void AudioPipeline::stopSourceIfNeeded(Run& run) {
  Lifetime& lifetime = *run.lifetime;
  {
    std::lock_guard flags(lifetime.lock);
    if (!lifetime.cancelled || lifetime.sourceStopScheduled) return;
    lifetime.sourceStopScheduled = true;
  }
  // Called with no lock held, so the capture thread can go on checking its flags while the source
  // stops.
  run.source->stop();
  bool finishes = false;
  {
    std::lock_guard flags(lifetime.lock);
    lifetime.sourceStopped = true;
    // Both flags change under the same lock, so whichever party comes second sees the other's flag
    // and claims the completion.
    if (lifetime.captureFinished && !lifetime.completionClaimed) {
      lifetime.completionClaimed = true;
      finishes = true;
    }
  }
  if (finishes) finishRun(run);
}

void AudioPipeline::finishCapture(Run& run) {
  if (run.aacEncoder) run.aacEncoder->close();
  if (run.opusEncoder) run.opusEncoder->close();
  // Must come before captureFinished is set: after that a new run may start and use the same
  // conditioners, and a late reset would hit its audio.
  conditioner_.reset();
  if (stemConditioner_) stemConditioner_->reset();
  Lifetime& lifetime = *run.lifetime;
  bool finishes = false;
  {
    std::lock_guard flags(lifetime.lock);
    lifetime.captureFinished = true;
    if (lifetime.sourceStopped && !lifetime.completionClaimed) {
      lifetime.completionClaimed = true;
      finishes = true;
    }
  }
  if (finishes) finishRun(run);
}

void AudioPipeline::finishRun(Run& run) {
  {
    std::lock_guard lock(lifecycleLock_);
    // Lifetime and lease are given up in one locked section, so a start that sees the pipeline
    // idle can lease the same source at once. The run stays valid after the reset because the
    // caller holds its own reference.
    if (lifetime_ == run.lifetime) {
      run_.reset();
      lifetime_.reset();
      AudioPipelineSourceLease::shared().release(identityOf(*run.source));
    }
    // Before anyone waiting for the idle pipeline can see it.
    logger_->info("Audio pipeline stopped");
  }
  idle_.notify_all();
}

// Returns at once when idle and false on timeout. Calling it from a callback holds up the capture
// thread, so the current run cannot finish during the wait.
bool AudioPipeline::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lifecycleLock_);
  return idle_.wait_for(lock, timeout, [&] { return lifetime_ == nullptr; });
}

void AudioPipeline::setEncodedCallback(EncodedCallback callback) {
  std::lock_guard lock(lifecycleLock_);
  encodedCallback_ = std::move(callback);
}

void AudioPipeline::setRawCallback(RawCallback callback) {
  std::lock_guard lock(lifecycleLock_);
  rawCallback_ = std::move(callback);
}

void AudioPipeline::setMeterCallback(MeterCallback callback) {
  std::lock_guard lock(lifecycleLock_);
  meterCallback_ = std::move(callback);
}

void AudioPipeline::setMuted(bool muted) {
  conditioner_.setMuted(muted);
  if (stemConditioner_) stemConditioner_->setMuted(muted);
}

void AudioPipeline::setChannelGains(std::span<const float> gains) {
  conditioner_.setChannelGains(gains);
  if (stemConditioner_) {
    // With 10 gains the stems get the last two; with 8 or fewer they get an empty list.
    stemConditioner_->setChannelGains(gains.size() > kStemBankChannels ? gains.subspan(kStemBankChannels)
                                                                       : std::span<const float>());
  }
}

void AudioPipeline::setLimiterEnabled(bool enabled) {
  conditioner_.setLimiterEnabled(enabled);
  if (stemConditioner_) stemConditioner_->setLimiterEnabled(enabled);
}

void AudioPipeline::setLimiterCeiling(double dBTP) {
  conditioner_.setCeiling(dBTP);
  if (stemConditioner_) stemConditioner_->setCeiling(dBTP);
}

void AudioPipeline::setAudioDelay(double seconds) {
  std::int64_t micros = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    // Rounded to whole microseconds: 0.25 s stores 250000, and 75 s is cut to 60000000. The
    // running loop picks the value up with its next block.
    micros = std::llround(std::min(seconds, maxAudioDelaySeconds) * 1'000'000);
  }
  audioDelayMicrosAtomic_.store(micros, std::memory_order_relaxed);
}

// Without a run, including while start is still building one, this gives the normalised settings.
core::AudioEncodingSettings AudioPipeline::effectiveSettings() const {
  std::lock_guard lock(lifecycleLock_);
  return run_ ? run_->settings : settings_;
}

std::optional<std::vector<std::uint8_t>> AudioPipeline::aacAudioSpecificConfig() const {
  std::lock_guard lock(lifecycleLock_);
  return run_ ? run_->aacConfiguration : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AudioPipeline::opusHead() const {
  std::lock_guard lock(lifecycleLock_);
  if (!run_ || !run_->opusEncoder) return std::nullopt;
  return run_->opusEncoder->opusHead();
}

transport::AudioConfig AudioPipeline::audioConfig() const {
  // Held to the end, so finishRun cannot drop the run while the pointers into it are in use.
  std::lock_guard lock(lifecycleLock_);
  if (!run_) return transport::AudioConfig::none();
  const Run& run = *run_;
  const auto* opus = run.opusEncoder.get();
  const std::int64_t channels = opus ? opus->primaryChannelCount() : core::channelCount(run.settings.channelLayout);
  std::optional<std::string> layout;
  // Marks three or more channels whose input carries no labels; stereo never gets it. As
  // labelledInput starts out false, labelled input counts only once its first block has been
  // through the reconciler.
  if (channels >= 3 && !run.labelledInput.load(std::memory_order_relaxed)) layout = "source-discrete";
  std::optional<std::string> asc;
  if (run.aacConfiguration) asc = platform::base64Encode(*run.aacConfiguration);
  std::optional<std::string> head;
  std::optional<std::string> extensionHead;
  if (opus) {
    head = platform::base64Encode(opus->opusHead());
    if (auto stemHead = opus->stemHead()) extensionHead = platform::base64Encode(*stemHead);
  }
  return transport::AudioConfig(codecOf(run.settings.format), run.settings.sampleRate, channels, 24,
                                std::move(layout), std::move(asc), std::move(head), std::nullopt,
                                std::move(extensionHead));
}

}  // namespace qel::services
