#include "programme_sound.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "codecs/opus_encoder_wrapper.hpp"
#include "core/audio_channel_layout.hpp"
#include "core/shared_bytes.hpp"
#include "services/streamer/audio_pipeline.hpp"

namespace qel::publish {

// The programme's sound as the pipeline takes it: held until opened, ended
// with the programme.
class ProgrammeSoundSource final : public core::AudioSource {
 public:
  ProgrammeSoundSource(std::shared_ptr<ProgrammeAudioSource> inner, std::optional<platform::MediaTime> end)
      : inner_(std::move(inner)), end_(end) {}
  std::string name() const override { return inner_->name(); }
  std::expected<void, core::SourceError> start() override { return inner_->start(); }
  void stop() override { inner_->stop(); }
  std::int64_t sampleRate() const override { return inner_->sampleRate(); }
  std::int64_t channelCount() const override { return inner_->channelCount(); }

  void open() { open_ = true; }
  // The pipeline asked past the programme's end. Its capture loop takes one
  // block at a time and hands it on before it asks again, so by then every
  // block of the programme has been encoded and handed to the sender.
  bool ended() const { return ended_; }
  ProgrammeAudioSource& programme() { return *inner_; }

  std::optional<core::CapturedAudioSamples> nextSamples() override {
    if (ended_ || !open_) return std::nullopt;
    auto samples = inner_->nextSamples();
    if (samples && end_ && samples->timestamp >= *end_) {
      ended_ = true;
      return std::nullopt;
    }
    return samples;
  }

 private:
  const std::shared_ptr<ProgrammeAudioSource> inner_;
  const std::optional<platform::MediaTime> end_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> open_{false};
};

namespace {

// The programme's Opus past eight channels: its first eight at the rate
// asked per channel, and the stems, which travel as a timed packet beside
// each frame, at 24 kb/s a channel at most: their packet must fit one
// datagram (the relay sends a larger one on its stream, where it can
// arrive after the frame it belongs to was handed on), and eight stems at
// that rate stay near 500 bytes.
constexpr std::int64_t kStemRate = 24000;

}  // namespace

services::AudioPipeline::Codecs programmeAudioCodecs(const core::AudioEncodingSettings& asked) {
  const std::int64_t channels = std::max<std::int64_t>(1, core::channelCount(asked.channelLayout));
  const std::int64_t perChannel = asked.bitrate / channels;
  auto codecs = services::AudioPipeline::Codecs::real();
  codecs.makeOpus = [perChannel](const core::AudioEncodingSettings& settings, bool allowsExtension) {
    if (settings.channelLayout != core::AudioChannelLayout::surround151)
      return services::OpusProgrammeEncoder::create(settings, allowsExtension);
    core::AudioEncodingSettings programme = settings;
    programme.bitrate = perChannel * 8;
    return services::OpusProgrammeEncoder::create(
        programme, allowsExtension, [perChannel](const core::AudioEncodingSettings& effective) {
          core::AudioEncodingSettings stems = effective;
          stems.bitrate = std::min(perChannel, kStemRate) * 8;
          return codecs::OpusEncoderWrapper::create(stems, /*discreteChannels=*/true);
        });
  };
  return codecs;
}

std::shared_ptr<ProgrammeSound> ProgrammeSound::create(const PublishOptions& options, ProgrammePacing pacing,
                                                       std::optional<std::uint64_t> endFrame,
                                                       ProgrammeAudioSource::PicturePosition pictures) {
  if (!options.audio) return nullptr;
  std::optional<platform::MediaTime> end;
  if (endFrame) {
    end = platform::MediaTime(static_cast<std::int64_t>(*endFrame * options.rate.denominator), options.rate.numerator);
  }
  auto inner =
      std::make_shared<ProgrammeAudioSource>(options.rate, options.audioChannels, options.audioSampleRate, pacing);
  inner->followPictures(std::move(pictures));
  return std::shared_ptr<ProgrammeSound>(
      new ProgrammeSound(options, std::make_shared<ProgrammeSoundSource>(std::move(inner), end)));
}

ProgrammeSound::ProgrammeSound(const PublishOptions& options, std::shared_ptr<ProgrammeSoundSource> source)
    : settings_(options.audioSettings()),
      pcm_(ProgrammePCMPacking::forOptions(options)),
      clock_(options.rate),
      sampleRate_(options.audioSampleRate),
      source_(std::move(source)) {}

ProgrammeSound::~ProgrammeSound() = default;

std::shared_ptr<core::AudioSource> ProgrammeSound::source() const { return source_; }

void ProgrammeSound::open() { source_->open(); }

bool ProgrammeSound::ended() const { return source_->ended(); }

void ProgrammeSound::leaveOut(std::uint64_t fromFrame, std::uint64_t toFrame) {
  source_->programme().leaveOut(clock_.frameAudioSample(fromFrame, sampleRate_),
                                clock_.frameAudioSample(toFrame, sampleRate_));
}

transport::AudioConfig ProgrammeSound::description(const services::AudioPipeline* pipeline) const {
  if (pcm_) return pcm_->description();
  return pipeline ? pipeline->audioConfig() : transport::AudioConfig::none();
}

std::expected<std::shared_ptr<services::AudioPipeline>, std::string> ProgrammeSound::startPipeline(UnitHandler onUnit) {
  // Past eight channels Opus carries the rest in its extension stream.
  auto pipeline = services::AudioPipeline::create(settings_, nullptr, true, programmeAudioCodecs(settings_));
  pipeline->setLimiterEnabled(false);
  pipeline->setEncodedCallback(onUnit);
  if (pcm_) {
    pipeline->setRawCallback([pcm = *pcm_, onUnit](std::span<const std::uint8_t> bytes, std::uint64_t timestampUs) {
      onUnit(pcm.packedUnit(bytes, timestampUs));
    });
  }
  if (auto started = pipeline->start(source_); !started) return std::unexpected(started.error().description());
  return pipeline;
}

std::uint64_t unitMicroseconds(const core::EncodedAudio& unit) {
  const auto us = unit.timestamp.converted(1'000'000, platform::MediaTime::Rounding::towardZero);
  return us && us->value > 0 ? static_cast<std::uint64_t>(us->value) : 0;
}

}  // namespace qel::publish
