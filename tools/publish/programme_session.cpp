#include "programme_session.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/data/uuid.hpp"
#include "programme_picture_pacer.hpp"
#include "programme_send_room.hpp"
#include "programme_sound.hpp"
#include "programme_video_source.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPublicationPatience = 20s;
// How long a picture waits for the sender's queue to drain before it is
// handed over anyway (and dropped there if the queue is still full).
constexpr auto kSendPatience = 2s;
// Pictures encoded before the stream starts: as many as the encoder holds
// in flight, enough for its first output, which describes the stream.
constexpr std::uint64_t kPicturesBeforeTheStream = 3;
transport::SMVideoCodec describedCodec(core::VideoCodec codec) {
  return codec == core::VideoCodec::hevc ? transport::SMVideoCodec::h265 : transport::SMVideoCodec::h264;
}

transport::ChromaSubsampling describedChroma(core::ChromaSubsampling chroma) {
  switch (chroma) {
    case core::ChromaSubsampling::yuv420: return transport::ChromaSubsampling::yuv420;
    case core::ChromaSubsampling::yuv422: return transport::ChromaSubsampling::yuv422;
    case core::ChromaSubsampling::yuv444: return transport::ChromaSubsampling::yuv444;
  }
  return transport::ChromaSubsampling::yuv420;
}

transport::AudioConfig describedAudio(const PublishOptions& o) {
  using transport::AudioConfig;
  using transport::SMAudioCodec;
  if (!o.audio) return AudioConfig::none();
  switch (o.audioCodec) {
    case PublishAudioCodec::opus: return AudioConfig(SMAudioCodec::opus, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::aac: return AudioConfig(SMAudioCodec::aac, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::pcm16: return AudioConfig(SMAudioCodec::pcm, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::pcm24: return AudioConfig(SMAudioCodec::pcm, o.audioSampleRate, o.audioChannels, 24);
  }
  return AudioConfig::none();
}

// Frames before the end of `seconds` at `rate`.
std::optional<std::uint64_t> framesWithin(const std::optional<double>& seconds, const ProgrammeRate& rate) {
  if (!seconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::ceil(*seconds * rate.numerator / rate.denominator - 1e-9));
}

// The programme's pictures up to an end frame, then none.
class EndingVideoSource final : public core::VideoSource {
 public:
  EndingVideoSource(std::shared_ptr<ProgrammeVideoSource> inner, std::optional<std::uint64_t> endFrame,
                    std::shared_ptr<std::atomic<bool>> ended)
      : inner_(std::move(inner)), endFrame_(endFrame), ended_(std::move(ended)) {}
  std::string name() const override { return inner_->name(); }
  std::expected<void, core::SourceError> start() override { return inner_->start(); }
  void stop() override { inner_->stop(); }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    if (endFrame_ && inner_->nextFrame() >= *endFrame_) {
      *ended_ = true;
      return std::nullopt;
    }
    return inner_->captureFrame();
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return inner_->sourceInfo(); }
  bool keepsEveryPicture() const override { return inner_->keepsEveryPicture(); }

 private:
  const std::shared_ptr<ProgrammeVideoSource> inner_;
  const std::optional<std::uint64_t> endFrame_;
  const std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace

ProgrammeSession::ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config,
                                   ProgrammeSessionEvents events)
    : options_(std::move(options)),
      config_(std::move(config)),
      events_(std::move(events)),
      clock_(options_.rate),
      pcm_(ProgrammePCMPacking::forOptions(options_)),
      endFrame_(framesWithin(options_.durationSeconds, options_.rate)) {}

ProgrammeSession::~ProgrammeSession() { stop(); }

std::expected<std::unique_ptr<ProgrammeSession>, ProgrammeSessionError> ProgrammeSession::start(
    PublishOptions options, std::shared_ptr<platform::room::Room> room, ProgrammeSessionEvents events) {
  if (const auto problem = validate(options)) return std::unexpected(ProgrammeSessionError{2, *problem});
  auto config = options.encoderConfig();
  if (!config) return std::unexpected(ProgrammeSessionError{2, "av1 is not sent through the streamer's encoder"});
  std::unique_ptr<ProgrammeSession> session(
      new ProgrammeSession(std::move(options), std::move(*config), std::move(events)));
  if (auto opened = session->link_.open(session->options_, std::move(room)); !opened)
    return std::unexpected(opened.error());
  session->room_ = session->link_.room();
  session->sender_ = session->link_.sender();
  // Before the stream starts, so a viewer's first request is told with its
  // stream.
  session->main_.sync([&] { session->requestOrigins_.tap(*session->sender_->transport()); });
  if (auto started = session->startSources(); !started) return std::unexpected(started.error());
  if (auto streaming = session->startStream(); !streaming) return std::unexpected(streaming.error());
  return session;
}

transport::StreamMetadata ProgrammeSession::makeDescription() const {
  transport::StreamMetadata metadata;
  metadata.streamId = platform::Uuid::generate().uuidString();
  metadata.name = options_.name;
  metadata.startTime = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  metadata.video =
      transport::VideoConfig(describedCodec(config_.codec), config_.width, config_.height, options_.rate.numerator,
                             options_.rate.denominator, options_.bitDepth, describedChroma(config_.chromaSubsampling),
                             config_.allIntra, false, config_.bitrate, transport::ColorConfig::rec709());
  metadata.video.keyframeInterval = config_.keyframeInterval;
  metadata.audio = describedAudio(options_);
  metadata.timecode = clock_.timecode(0).description();
  return metadata;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::startStream() {
  // The stream starts with the description the session publishes (its
  // encoder's own video block, its audio pipeline's own audio block with the
  // Opus head), so no stand-in precedes it: the first description a viewer
  // gets is the one the stream keeps.
  std::optional<core::StreamMetadata> summary;
  std::optional<transport::ColorConfig> colour;
  std::optional<core::VideoEncoderConfig> published;
  {
    std::unique_lock lock(mediaLock_);
    if (!firstPublished_.wait_for(lock, kFirstPublicationPatience, [&] { return firstColour_.has_value(); }))
      return std::unexpected(ProgrammeSessionError{1, "the encoder did not describe its stream in time"});
    summary = firstSummary_;
    colour = firstColour_->second;
    published = firstColour_->first;
  }
  const auto video = summary ? summary->video : core::StreamMetadata::VideoMetadata::fromEncoderConfig(*published);
  auto wire = services::wireVideoConfig(video, *colour);
  if (!wire)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot describe the stream: {}", wire.error())});
  description_ = makeDescription();
  description_.video = std::move(*wire);
  const auto audioPipeline = orchestrator_->audioPipeline();
  description_.audio = sound_ ? sound_->description(audioPipeline.get()) : transport::AudioConfig::none();
  if (auto streaming = link_.startStream(description_, *colour); !streaming) return streaming;
  // From here on the bridge publishes the session's descriptions (a
  // reconfiguration's) and takes the viewers' reports.
  main_.sync([&] {
    std::function<transport::AudioConfig()> audio;
    if (pcm_) audio = [pcm = *pcm_] { return pcm.description(); };
    bridge_ = std::make_unique<services::StreamerSenderBridge>(orchestrator_, sender_, main_, description_, audio);
    sender_->onKeyframeRequested = [this] { keyframeRequested(); };
  });
  {
    // What the encoders handed out meanwhile goes out first, in order.
    const std::lock_guard lock(mediaLock_);
    for (const auto& picture : heldPictures_) sendPicture(picture);
    for (const auto& unit : heldSound_) sendSound(unit);
    heldPictures_.clear();
    heldSound_.clear();
    live_ = true;
  }
  pictures_->release();
  link_.startSideDataResend();
  return {};
}

void ProgrammeSession::sendSound(const core::EncodedAudio& unit) {
  if (sender_->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp))
    ++audioPacketsSent_;
}

void ProgrammeSession::sendPicture(const core::EncodedFrameData& frame) {
  // The programme's frame of this picture, from its time (the encoder keeps
  // the source's timestamps; whole microseconds, rounded down). It goes out
  // at that frame's time as the programme's clock counts it.
  const auto& rate = options_.rate;
  const auto number = static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(frame.timestampUs) * rate.numerator / (1e6L * rate.denominator)));
  ++framesEncoded_;
  lastFramePlusOne_ = number + 1;
  // Every picture of the programme is to be seen: rather than have the
  // sender drop it, wait (bounded) for the sender's queue to drain. The
  // video pipeline holds the next pictures back meanwhile.
  waitForRoomForPicture(*sender_, stopping_, kSendPatience);
  link_.sendTimecode(clock_.timecode(number));
  if (sender_->sendVideoFrameDirect(frame.data, frame.isKeyframe, clock_.frameTimeMicroseconds(number),
                                    frame.streamId)) {
    ++framesSent_;
    if (frame.isKeyframe) {
      ++keyframesSent_;
      if (keyframeToAnnounce_.exchange(false) && events_.onEvent)
        events_.onEvent(fmt::format("keyframe sent at frame {}", number));
    }
  }
  const std::uint64_t encoded = framesEncoded_.load();
  if (events_.onSecond && encoded % static_cast<std::uint64_t>(options_.rate.framesPerFlash()) == 0)
    events_.onSecond(encoded, framesSent_.load());
}

void ProgrammeSession::keyframeRequested() {
  ++keyframeRequests_;
  const std::uint64_t frames = framesEncoded_.load();
  // The request reaches the encoder through the session's update channel,
  // with the next picture the pipeline captures. Pictures already inside the
  // encoder (it holds a few on a loaded machine) come out before it.
  const std::uint64_t captured = orchestrator_ ? orchestrator_->diagnostics()->framesCaptured.load() : frames;
  lastRequestFramePlusOne_ = captured + 1;
  keyframeToAnnounce_ = true;
  if (orchestrator_) orchestrator_->requestKeyframe();
  if (events_.onEvent) events_.onEvent(requestOrigins_.line(frames));
}

std::uint64_t ProgrammeSession::bytesSent() const { return sender_->bytesSent(); }

void ProgrammeSession::requestKeyframe() {
  if (orchestrator_) orchestrator_->requestKeyframe();
}

std::optional<std::uint64_t> ProgrammeSession::lastKeyframeRequestFrame() const {
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

bool ProgrammeSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  if (!endFrame_) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (lastFramePlusOne_.load() >= *endFrame_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (framesEncoded_.load() != encodedSeen_) {
      encodedSeen_ = framesEncoded_.load();
      lastProgress_ = now;
    } else if (*sourceEnded_ && now - lastProgress_ > 500ms) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  } while (!stopping_ && std::chrono::steady_clock::now() < until);
  return false;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::startSources() {
  orchestrator_ = services::SessionOrchestrator::create(core::SessionProfile::forType(core::SessionType::colour));
  orchestrator_->disableAdaptiveBitrate();
  services::SessionOrchestratorCallbacks callbacks;
  // Until the stream starts, what the encoders hand out is held.
  // (The held ones go out under the lock, so a later one waits for them.)
  callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) {
    {
      const std::lock_guard lock(mediaLock_);
      if (!live_) {
        heldPictures_.push_back(frame);
        return;
      }
    }
    sendPicture(frame);
  };
  callbacks.onEncodedAudio = [this](const core::EncodedAudio& unit) {
    {
      const std::lock_guard lock(mediaLock_);
      if (!live_) {
        heldSound_.push_back(unit);
        return;
      }
    }
    sendSound(unit);
  };
  // The pipeline hands PCM on raw (Float32): packed as asked, it takes the
  // coded sound's way.
  if (pcm_) {
    callbacks.onAudioFrame = [this, sound = callbacks.onEncodedAudio](std::span<const std::uint8_t> bytes,
                                                                      std::uint64_t timestampUs) {
      sound(pcm_->packedUnit(bytes, timestampUs));
    };
  }
  // The session's first description and colour block start the stream.
  callbacks.onMetadataChange = [this](const core::StreamMetadata& summary) {
    const std::lock_guard lock(mediaLock_);
    if (!firstColour_) firstSummary_ = summary;
  };
  callbacks.onStreamMetadataChange = [this](const core::VideoEncoderConfig& config,
                                            const transport::ColorConfig& colour) {
    const std::lock_guard lock(mediaLock_);
    if (firstColour_) return;
    firstColour_.emplace(config, colour);
    firstPublished_.notify_all();
  };
  orchestrator_->setCallbacks(std::move(callbacks));
  // Every picture, none skipped, at the programme's pace (the pipeline does
  // not pace a programme); the sound follows the clock, every block in
  // order, or with --fast the pictures.
  const auto pacing = options_.fast ? ProgrammePacing::fast : ProgrammePacing::realTime;
  auto video = std::make_shared<ProgrammePicturePacer>(
      std::make_shared<EndingVideoSource>(
          std::make_shared<ProgrammeVideoSource>(options_.rate, config_, ProgrammePacing::fast), endFrame_,
          sourceEnded_),
      options_.rate, pacing);
  // A fast programme would be encoded whole before the stream starts: until
  // then only the pictures the encoder needs to describe it, the rest wait
  // in the programme rather than in a pile to send.
  if (options_.fast) video->holdAfter(kPicturesBeforeTheStream);
  pictures_ = video;
  std::shared_ptr<ProgrammeSound> sound =
      ProgrammeSound::create(options_, pacing, endFrame_, [pictures = std::weak_ptr(video)]() -> std::uint64_t {
        const auto pacer = pictures.lock();
        return pacer ? pacer->picturesReachedMicroseconds() : 0;
      });
  std::shared_ptr<core::AudioSource> audio;
  std::optional<core::AudioEncodingSettings> audioSettings;
  if (sound) {
    audio = sound->source();
    audioSettings = options_.audioSettings();
  }
  if (auto started = orchestrator_->start(video, audio, config_, audioSettings); !started)
    return std::unexpected(ProgrammeSessionError{1, started.error().description()});
  // The programme's tone and clicks are measuring signals: the limiter's
  // look-ahead would put every click 3 ms after its flash, and its gain
  // would bend the click's level. It is off before the first block.
  orchestrator_->setAudioLimiterEnabled(false);
  if (sound) {
    sound_ = sound;
    sound->open();
  }
  return {};
}

std::optional<transport::StreamMetadata> ProgrammeSession::description() const {
  auto& state = sender_->state();
  const std::lock_guard lock(state.lock);
  return state.metadata;
}

void ProgrammeSession::stop() {
  stopping_ = true;
  if (stopped_) return;
  stopped_ = true;
  if (orchestrator_) {
    orchestrator_->stop();
    (void)orchestrator_->waitForStoppedVideoPipelines(10);
  }
  // Let what the transport still holds reach the relay before leaving.
  link_.drain(2s);
  link_.close([this] {
    bridge_.reset();
    if (sender_) sender_->onKeyframeRequested = nullptr;
  });
}

}  // namespace qel::publish
