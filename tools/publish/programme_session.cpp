#include "programme_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/data/uuid.hpp"
#include "programme_picture_pacer.hpp"
#include "programme_send_room.hpp"
#include "programme_sound.hpp"
#include "programme_video_source.hpp"
#include "core/diagnostic_report.hpp"
#include "core/encoder_update.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPublicationPatience = 20s;
// How long a picture waits for the sender's queue to drain before it is
// handed over anyway (and dropped there if the queue is still full).
constexpr auto kSendPatience = 2s;
// How long a scheduled change waits for the pictures before it to go out.
constexpr auto kChangePatience = 2s;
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

// The pictures with the schedule before them: before handing out a picture
// `change` may act on the programme (true: it did, and nothing is handed
// out this time); `taken` hears of every picture handed out.
class ScheduledVideoSource final : public core::VideoSource {
 public:
  ScheduledVideoSource(std::shared_ptr<ProgrammePicturePacer> pictures, std::function<bool(std::uint64_t)> change,
                       std::function<void(std::uint64_t)> taken)
      : pictures_(std::move(pictures)), change_(std::move(change)), taken_(std::move(taken)) {}
  std::string name() const override { return pictures_->name(); }
  std::expected<void, core::SourceError> start() override { return pictures_->start(); }
  void stop() override { pictures_->stop(); }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    if (change_(pictures_->nextFrame())) return std::nullopt;
    auto frame = pictures_->captureFrame();
    if (frame) taken_(frame->frameNumber);
    return frame;
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return pictures_->sourceInfo(); }
  bool keepsEveryPicture() const override { return pictures_->keepsEveryPicture(); }

 private:
  const std::shared_ptr<ProgrammePicturePacer> pictures_;
  const std::function<bool(std::uint64_t)> change_;
  const std::function<void(std::uint64_t)> taken_;
};

}  // namespace

ProgrammeSession::ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config,
                                   ProgrammeSessionEvents events)
    : options_(std::move(options)),
      config_(std::move(config)),
      events_(std::move(events)),
      clock_(options_.rate),
      pcm_(ProgrammePCMPacking::forOptions(options_)),
      endFrame_(framesWithin(options_.durationSeconds, options_.rate)),
      format_(options_) {}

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
  // reconfiguration's) and takes the viewers' reports; each configuration
  // the session reports closes the gate until its description is out.
  main_.sync([&] {
    std::function<transport::AudioConfig()> audio;
    if (pcm_) audio = [pcm = *pcm_] { return pcm.description(); };
    bridge_ = std::make_unique<services::StreamerSenderBridge>(
        orchestrator_, sender_, main_, description_, audio,
        [this](const core::VideoEncoderConfig& config) { this->published(config); });
    auto callbacks = orchestrator_->callbacks();
    callbacks.onStreamMetadataChange = [this, bridged = callbacks.onStreamMetadataChange](
                                           const core::VideoEncoderConfig& config,
                                           const transport::ColorConfig& colour) {
      observed(config, colour);
      bridged(config, colour);
    };
    orchestrator_->setCallbacks(std::move(callbacks));
    sender_->onKeyframeRequested = [this] { keyframeRequested(); };
  });
  {
    // What the encoders handed out meanwhile goes out first, in order.
    const std::lock_guard lock(mediaLock_);
    colour_ = *colour;
    gate_.observe(*published);
    if (const auto revision = gate_.revision(*published)) gate_.open(*revision);
    for (const auto& picture : heldPictures_) passPicture(picture);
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
  if (!unit.audioData || unit.audioData->empty()) return;
  // Past eight channels the stems travel in the extension packet beside
  // each frame, which only the direct send carries.
  if (unit.opusExtensionData && *unit.opusExtensionData && !(*unit.opusExtensionData)->empty()) {
    sender_->sendAudioDirect(*unit.audioData, unitMicroseconds(unit),
                             std::span<const std::uint8_t>(**unit.opusExtensionData));
    ++audioPacketsSent_;
    return;
  }
  if (sender_->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp))
    ++audioPacketsSent_;
}

void ProgrammeSession::takePicture(const core::EncodedFrameData& frame) {
  {
    const std::lock_guard lock(mediaLock_);
    if (!live_ || passingHeld_ || gate_.isPending()) {
      heldPictures_.push_back(frame);
      return;
    }
  }
  passPicture(frame);
}

void ProgrammeSession::passPicture(const core::EncodedFrameData& frame) {
  sendPicture(frame, gate_.admit(frame.isKeyframe));
  ++picturesPassed_;
}

void ProgrammeSession::observed(const core::VideoEncoderConfig& config, const transport::ColorConfig& colour) {
  const std::lock_guard lock(mediaLock_);
  gate_.observe(config);
  colour_ = colour;
}

void ProgrammeSession::published(const core::VideoEncoderConfig& config) {
  if (!publishing_) return;
  const std::lock_guard lock(mediaLock_);
  const auto revision = gate_.revision(config);
  if (!revision || !gate_.open(*revision, config)) return;
  passHeldPicturesLocked();
}

void ProgrammeSession::passHeldPicturesLocked() {
  if (heldPictures_.empty() || passingHeld_) return;
  // Not on the main queue: a picture may wait there for the sender.
  passingHeld_ = true;
  gateQueue_.post([this] { passHeldPictures(); });
}

void ProgrammeSession::passHeldPictures() {
  for (;;) {
    std::vector<core::EncodedFrameData> pictures;
    {
      const std::lock_guard lock(mediaLock_);
      if (heldPictures_.empty() || gate_.isPending()) {
        passingHeld_ = false;
        return;
      }
      pictures.swap(heldPictures_);
    }
    for (const auto& picture : pictures) passPicture(picture);
  }
}

void ProgrammeSession::sendPicture(const core::EncodedFrameData& frame, bool admitted) {
  // The programme's frame of this picture, from its time (the encoder keeps
  // the source's timestamps; whole microseconds, rounded down). It goes out
  // at that frame's time as the programme's clock counts it.
  const auto& rate = options_.rate;
  const auto number = static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(frame.timestampUs) * rate.numerator / (1e6L * rate.denominator)));
  ++framesEncoded_;
  lastFramePlusOne_ = number + 1;
  if (admitted) {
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
        if (keyframeToAnnounce_.exchange(false)) announce(fmt::format("keyframe sent at frame {}", number));
      }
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
  // The sound runs on its own thread and may lag the pictures (with --fast
  // it follows them; on a loaded machine by several packets): stopping at
  // the last picture would cut the programme's last sound off.
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (picturesThrough() && (!sound_ || sound_->ended())) return true;
    std::this_thread::sleep_for(5ms);
  } while (!stopping_ && std::chrono::steady_clock::now() < until);
  return false;
}

bool ProgrammeSession::picturesThrough() {
  if (lastFramePlusOne_.load() >= *endFrame_) return true;
  // A picture the encoder dropped never comes out: once the source has
  // ended, the encoder's silence says the rest is through. A loaded machine
  // encodes a picture in seconds, so the silence has to outlast the longest
  // wait between two of its pictures so far, not a fixed half second.
  const auto now = std::chrono::steady_clock::now();
  if (framesEncoded_.load() != encodedSeen_) {
    if (encodedSeen_ > 0) longestEncoderWait_ = std::max(longestEncoderWait_, now - lastProgress_);
    encodedSeen_ = framesEncoded_.load();
    lastProgress_ = now;
    return false;
  }
  const std::chrono::steady_clock::duration silence = std::max<std::chrono::steady_clock::duration>(500ms, 2 * longestEncoderWait_);
  return *sourceEnded_ && now - lastProgress_ > silence;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::startSources() {
  // Past eight channels the programme's stems travel in Opus's extension
  // stream, as the loop's own pipeline sends them.
  services::SessionOrchestrator::Options orchestration;
  orchestration.audioCodecs = programmeAudioCodecs(options_.audioSettings());
  orchestrator_ = services::SessionOrchestrator::create(
      core::SessionProfile::forType(options_.roomType.value_or(core::SessionType::colour)), std::nullopt, true,
      std::move(orchestration));
  orchestrator_->disableAdaptiveBitrate();
  services::SessionOrchestratorCallbacks callbacks;
  // Until the stream starts, what the encoders hand out is held.
  // (The held ones go out under the lock, so a later one waits for them.)
  callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) { takePicture(frame); };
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
  if (events_.onStatistics) {
    callbacks.onStatsUpdate = [this](const core::DiagnosticReport& report) {
      const auto pipeline = orchestrator_->videoPipeline();
      events_.onStatistics(report, pipeline ? pipeline->encoderConfig() : config_);
    };
  }
  orchestrator_->setCallbacks(std::move(callbacks));
  // Every picture, none skipped, at the programme's pace (the pipeline does
  // not pace a programme); the sound follows the clock, every block in
  // order, or with --fast the pictures.
  const auto pacing = options_.fast ? ProgrammePacing::fast : ProgrammePacing::realTime;
  drawing_ = std::make_shared<ProgrammeVideoSource>(options_.rate, config_, ProgrammePacing::fast);
  auto video = std::make_shared<ProgrammePicturePacer>(
      std::make_shared<EndingVideoSource>(drawing_, endFrame_, sourceEnded_), options_.rate, pacing);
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
    // The sound of each pause is left out, from its picture to the one
    // after it (the schedule is known from the start).
    std::uint64_t frame = 0;
    for (const auto& change : options_.schedule) {
      while (clock_.frameTimeMicroseconds(frame) < change.atMicroseconds()) ++frame;
      if (change.kind != ScheduledChange::Kind::pause) continue;
      const std::uint64_t resume = resumeFrame(frame, change.pauseSeconds);
      sound->leaveOut(frame, resume);
      frame = resume;
    }
    audioSettings = options_.audioSettings();
  }
  const auto scheduled = std::make_shared<ScheduledVideoSource>(
      video, [this](std::uint64_t frame) { return changeBefore(frame); },
      [this](std::uint64_t frame) { pictureTaken(frame); });
  if (auto started = orchestrator_->start(scheduled, audio, config_, audioSettings); !started)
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

void ProgrammeSession::announce(const std::string& line) const {
  if (events_.onEvent) events_.onEvent(line);
}

std::uint64_t ProgrammeSession::resumeFrame(std::uint64_t frame, double seconds) const {
  const std::uint64_t until = clock_.frameTimeMicroseconds(frame) + static_cast<std::uint64_t>(seconds * 1e6);
  std::uint64_t resume = frame + 1;
  while (clock_.frameTimeMicroseconds(resume) < until) ++resume;
  return resume;
}

bool ProgrammeSession::changeBefore(std::uint64_t frame) {
  if (nextChange_ >= options_.schedule.size() || (endFrame_ && frame >= *endFrame_)) return false;
  const ScheduledChange& change = options_.schedule[nextChange_];
  if (change.atMicroseconds() > clock_.frameTimeMicroseconds(frame)) return false;
  ++nextChange_;
  waitForPicturesTaken();
  switch (change.kind) {
    case ScheduledChange::Kind::transfer:
    case ScheduledChange::Kind::size: switchFormat(change, frame); break;
    case ScheduledChange::Kind::pause: pause(change, frame); break;
    case ScheduledChange::Kind::restart: restart(frame); break;
  }
  return true;
}

void ProgrammeSession::pictureTaken(std::uint64_t frame) {
  ++picturesTaken_;
  if (resumeAt_ && frame >= *resumeAt_) {
    resumeAt_.reset();
    announce(fmt::format("resumed at frame {}", frame));
  }
}

void ProgrammeSession::waitForPicturesTaken() {
  // A change acts between pictures: the ones before it leave under the
  // configuration and on the stream they were made for (a replaced encoder
  // drops what it still holds; a stopped stream, what it has queued).
  const auto until = std::chrono::steady_clock::now() + kChangePatience;
  const auto through = [&] {
    const std::lock_guard lock(mediaLock_);
    if (picturesTaken_ == 0) return true;
    return live_ && heldPictures_.empty() && !passingHeld_ && !gate_.isPending() &&
           picturesPassed_.load() >= picturesTaken_;
  };
  while (!stopping_ && !through() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

void ProgrammeSession::switchFormat(const ScheduledChange& change, std::uint64_t frame) {
  PublishOptions next = format_;
  if (change.kind == ScheduledChange::Kind::transfer) {
    next.transfer = change.transfer;
  } else {
    next.width = change.width;
    next.height = change.height;
  }
  const auto config = next.encoderConfig();
  if (!config) return;
  if (auto reformatted = drawing_->reformat(*config); !reformatted) {
    announce(fmt::format("cannot switch at frame {}: {}", frame, reformatted.error().description()));
    return;
  }
  {
    // The new configuration's pictures wait for its description.
    const std::lock_guard lock(mediaLock_);
    gate_.observe(*config);
  }
  orchestrator_->encoderUpdateChannel()->send(core::EncoderUpdate::configure(*config));
  format_ = next;
  announce(change.kind == ScheduledChange::Kind::transfer
               ? fmt::format("switched to {} at frame {}", programmeTransferName(next.transfer), frame)
               : fmt::format("switched to {}x{} at frame {}", next.width, next.height, frame));
}

void ProgrammeSession::pause(const ScheduledChange& change, std::uint64_t frame) {
  // The pictures of the pause are never drawn; in real time the pacer
  // waits for the resume's own time. The sound of the pause was left out
  // from the start.
  const std::uint64_t resume = resumeFrame(frame, change.pauseSeconds);
  announce(fmt::format("paused at frame {} for {} s", frame, change.pauseSeconds));
  drawing_->skipTo(resume);
  pictures_->skipTo(resume);
  resumeAt_ = resume;
  orchestrator_->requestKeyframe();
}

void ProgrammeSession::restart(std::uint64_t frame) {
  std::optional<transport::StreamMetadata> description;
  {
    auto& state = sender_->state();
    const std::lock_guard lock(state.lock);
    description = state.metadata;
  }
  if (!description) {
    announce(fmt::format("restarted at frame {} with the same stream id", frame));
    return;  // not started yet: its start is still to come
  }
  // The description carries the start time to the second: a restart
  // within the same second would not be seen as one.
  const platform::SystemTime now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const platform::SystemTime next = std::chrono::time_point_cast<std::chrono::seconds>(description->startTime) + 1s;
  description->startTime = std::max(now, next);
  std::int64_t revision = 0;
  transport::ColorConfig colour;
  {
    const std::lock_guard lock(mediaLock_);
    revision = gate_.advance();
    colour = colour_;
  }
  // The stream starts again as its new description says, on the same
  // sender stream: a stream started over under the same id would number its
  // frames from 0 again, and a viewer, keeping a stream id's frames in
  // order, would drop them until the numbers caught up.
  auto restarted = platform::spawn(main_, [this, description = *description, colour]() -> asio::awaitable<void> {
    auto describe = sender_->sendMetadata(description);
    co_await std::move(describe);
    if (auto message = services::colorMetadataMessage(colour).encoded()) {
      auto send = sender_->sendColorMetadata(std::move(*message));
      co_await std::move(send);
    }
  });
  restarted.join();
  if (!restarted.result()) announce(fmt::format("restart at frame {} failed", frame));
  {
    const std::lock_guard lock(mediaLock_);
    gate_.open(revision);
    passHeldPicturesLocked();
  }
  orchestrator_->requestKeyframe();
  announce(fmt::format("restarted at frame {} with the same stream id", frame));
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
  gateQueue_.sync([] {});
  link_.close([this] {
    publishing_ = false;
    bridge_.reset();
    if (sender_) sender_->onKeyframeRequested = nullptr;
  });
}

}  // namespace qel::publish
