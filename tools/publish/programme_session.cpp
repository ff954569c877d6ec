#include "programme_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/encoder_update.hpp"
#include "programme_picture_pacer.hpp"
#include "programme_sound.hpp"
#include "programme_video_source.hpp"
#include "publish_adaptive_bitrate.hpp"
#include "services/streamer/session_orchestrator.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

// How long a scheduled change waits for the pictures before it to go out.
constexpr auto kChangePatience = 2s;
// Pictures encoded before the stream starts: as many as the encoder holds
// in flight, enough for its first output, which describes the stream.
constexpr std::uint64_t kPicturesBeforeTheStream = 3;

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
  const PublishOptions& o = session->options_;
  if (auto joined = session->room_.join(o, std::move(room)); !joined) return std::unexpected(joined.error());
  services::streamer::SendingRoadOptions roadOptions;
  roadOptions.link = session->room_.linkOptions(o);
  // Past eight channels the programme's stems travel in Opus's extension
  // stream, as the loop's own pipeline sends them.
  roadOptions.audioCodecs = programmeAudioCodecs(o.audioSettings());
  // The programme's tone and clicks are measuring signals: the limiter's
  // look-ahead would put every click 3 ms (144 frames at 48 kHz) after its
  // flash, and its gain would bend the click's level. The pipeline's audio
  // delay only ever adds time, so it cannot take the look-ahead back. It is
  // off before the first block.
  roadOptions.limiter = false;
  // Nor does its bitrate follow the viewers' reports: each picture is a
  // measurement at the asked rate.
  roadOptions.adaptiveBitrate = adaptiveBitrateFor(o, false);
  services::streamer::SendingRoadEvents roadEvents;
  roadEvents.onEvent = session->events_.onEvent;
  roadEvents.onStatistics = session->events_.onStatistics;
  roadEvents.onPicture = [raw = session.get()](std::uint64_t encoded, std::uint64_t sent) {
    // The last picture of each second of the programme.
    if (raw->events_.onSecond && encoded % static_cast<std::uint64_t>(raw->options_.rate.framesPerFlash()) == 0)
      raw->events_.onSecond(encoded, sent);
  };
  roadEvents.onEnded = [raw = session.get()](const services::streamer::SendingRoadEnd&) {
    // Under the lock: a wait between its test and its sleep is not missed.
    const std::lock_guard lock(raw->stopLock_);
    raw->stopChanged_.notify_all();
  };
  auto road = services::streamer::SendingRoad::open(session->main_, std::move(roadOptions), session->room_.room(),
                                                    std::move(roadEvents));
  if (!road) return std::unexpected(road.error());
  session->road_ = std::move(*road);
  // The source first: the stream's hooks hold its pacer and sound.
  auto source = session->makeSource();
  auto stream = session->makeStream();
  if (auto started = session->road_->start(std::move(source), std::move(stream)); !started)
    return std::unexpected(started.error());
  return session;
}

services::streamer::SendingSource ProgrammeSession::makeSource() {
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
  services::streamer::SendingSource source;
  source.videoConfig = config_;
  source.description = fmt::format("the programme \"{}\"", options_.name);
  source.live = false;
  // The schedule moves the encoder itself, and tells the road.
  source.formatFollowed = false;
  sound_ = ProgrammeSound::create(options_, pacing, endFrame_, [pictures = std::weak_ptr(video)]() -> std::uint64_t {
    const auto pacer = pictures.lock();
    return pacer ? pacer->picturesReachedMicroseconds() : 0;
  });
  if (sound_) {
    // The sound of each pause is left out, from its picture to the one
    // after it (the schedule is known from the start).
    std::uint64_t frame = 0;
    for (const auto& change : options_.schedule) {
      while (clock_.frameTimeMicroseconds(frame) < change.atMicroseconds()) ++frame;
      if (change.kind != ScheduledChange::Kind::pause) continue;
      const std::uint64_t resume = resumeFrame(frame, change.pauseSeconds);
      sound_->leaveOut(frame, resume);
      frame = resume;
    }
    source.audio = sound_->source();
    source.audioSettings = options_.audioSettings();
  }
  source.video = std::make_shared<ScheduledVideoSource>(
      video, [this](std::uint64_t frame) { return changeBefore(frame); },
      [this](std::uint64_t frame) { pictureTaken(frame); });
  return source;
}

services::streamer::SendingRoadStream ProgrammeSession::makeStream() {
  services::streamer::SendingRoadStream stream;
  stream.name = options_.name;
  stream.timecode = clock_.timecode(0).description();
  // PCM goes out packed as asked, described as sent.
  if (pcm_) {
    stream.packSound = [pcm = *pcm_](std::span<const std::uint8_t> bytes, std::uint64_t timestampUs) {
      return pcm.packedUnit(bytes, timestampUs);
    };
    stream.packedSoundDescription = [pcm = *pcm_] { return pcm.description(); };
  }
  stream.label = [this](const core::EncodedFrameData& frame) { return label(frame); };
  stream.sessionStarted = [sound = sound_] {
    if (sound) sound->open();
  };
  stream.live = [pictures = pictures_] { pictures->release(); };
  return stream;
}

services::streamer::SendingPictureLabel ProgrammeSession::label(const core::EncodedFrameData& frame) {
  // The programme's frame of this picture, from its time (the encoder keeps
  // the source's timestamps; whole microseconds, rounded down). It goes out
  // at that frame's time as the programme's clock counts it.
  const auto& rate = options_.rate;
  const auto number = static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(frame.timestampUs) * rate.numerator / (1e6L * rate.denominator)));
  lastFramePlusOne_ = number + 1;
  return {.timestampUs = clock_.frameTimeMicroseconds(number), .frame = number, .timecode = clock_.timecode(number)};
}

bool ProgrammeSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(stopLock_);
  const auto over = [this] { return stopping_ || road_->end().has_value(); };
  if (!endFrame_) {
    stopChanged_.wait_until(lock, until, over);
    return false;
  }
  // The sound runs on its own thread and may lag the pictures (with --fast
  // it follows them; on a loaded machine by several packets): stopping at
  // the last picture would cut the programme's last sound off. Neither
  // tells when it is through: they are looked at every few milliseconds.
  do {
    if (picturesThrough() && (!sound_ || sound_->ended())) return true;
    stopChanged_.wait_for(lock, 5ms, over);
  } while (!over() && std::chrono::steady_clock::now() < until);
  return false;
}

bool ProgrammeSession::picturesThrough() {
  if (lastFramePlusOne_.load() >= *endFrame_) return true;
  // A picture the encoder dropped never comes out: once the source has
  // ended, the encoder's silence says the rest is through. A loaded machine
  // encodes a picture in seconds, so the silence has to outlast the longest
  // wait between two of its pictures so far, not a fixed half second.
  const auto now = std::chrono::steady_clock::now();
  if (road_->framesEncoded() != encodedSeen_) {
    if (encodedSeen_ > 0) longestEncoderWait_ = std::max(longestEncoderWait_, now - lastProgress_);
    encodedSeen_ = road_->framesEncoded();
    lastProgress_ = now;
    return false;
  }
  const std::chrono::steady_clock::duration silence = std::max<std::chrono::steady_clock::duration>(500ms, 2 * longestEncoderWait_);
  return *sourceEnded_ && now - lastProgress_ > silence;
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
  if (picturesTaken_ == 0) return;
  (void)road_->waitUntilPassed(picturesTaken_, std::chrono::steady_clock::now() + kChangePatience);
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
  // The new configuration's pictures wait for its description.
  road_->expectConfiguration(*config);
  road_->orchestrator()->encoderUpdateChannel()->send(core::EncoderUpdate::configure(*config));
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
  road_->orchestrator()->requestKeyframe();
}

void ProgrammeSession::restart(std::uint64_t frame) {
  if (!road_->restartStream()) announce(fmt::format("restart at frame {} failed", frame));
  announce(fmt::format("restarted at frame {} with the same stream id", frame));
}


}  // namespace qel::publish
