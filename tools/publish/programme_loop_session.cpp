/*
 * Publishes a programme from its own thread, using either loops coded before the stream starts or
 * a live encode session. start() prepares the pictures, joins the room, opens the link, sets up
 * the sound and launches the thread. run() then paces the frames, applies scheduled changes and
 * passes each picture to sendPicture(). picturesReachedUs_ ties sound to pictures: run() moves it
 * on and the sound reads it. Keyframe requests arrive through the sender's callback and are left
 * in flags for run(). stop() ends the waits, joins the thread and takes the parts down in order.
 */
#include "programme_loop_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/video_encode_session.hpp"
#include "frame_pattern.hpp"
#include "platform/data/uuid.hpp"
#include "programme_sound.hpp"
#include "programme_video_source.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/sending_road_room.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/stream_metadata_publication.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
// Local to this file (the folder is compiled in batches).
namespace loop_session {

using namespace std::chrono_literals;

// How long the loop's encode may take for one picture, and how long a
// picture waits for the sender before it is handed over anyway.
constexpr auto kEncodePatience = 10s;
constexpr auto kSenderPatience = 2s;
constexpr auto kEncoderRoomRecheck = 5ms;

// Rounds up, so a part frame at the end is still shown: 2 s at 30000/1001 is 59.94 and gives 60.
// The small subtraction keeps a product that lands a hair above a whole number from adding a
// frame. No duration means no end.
std::optional<std::uint64_t> framesOfDuration(const std::optional<double>& seconds, const ProgrammeRate& rate) {
  if (!seconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::ceil(*seconds * rate.numerator / rate.denominator - 1e-9));
}

// The first frame whose time reaches `us`.
std::uint64_t firstFrameAt(const ProgrammeClock& clock, std::uint64_t us) {
  const auto& rate = clock.rate();
  // A first estimate, cut to a whole frame; the two loops then settle it against the clock's own
  // rounding. At 25 frames a second, 100000 microseconds estimates 2.5, so 2; frame 2 is at 80000,
  // too early, and the answer is 3.
  auto frame = static_cast<std::uint64_t>(static_cast<long double>(us) * rate.numerator / (1e6L * rate.denominator));
  while (frame > 0 && clock.frameTimeMicroseconds(frame - 1) >= us) --frame;
  while (clock.frameTimeMicroseconds(frame) < us) ++frame;
  return frame;
}

// Works on a copy and changes just the fields of the given kind, so repeated calls build up: a
// size change after a transfer change keeps the new transfer. Pauses and restarts return the
// format as it was.
PublishOptions withFormatOf(PublishOptions format, const ScheduledChange& change) {
  if (change.kind == ScheduledChange::Kind::transfer) format.transfer = change.transfer;
  if (change.kind == ScheduledChange::Kind::size) {
    format.width = change.width;
    format.height = change.height;
  }
  return format;
}

// Has to name the same kinds that withFormatOf() acts on, or a loop stretch would be coded in the
// wrong format.
bool switchesFormat(const ScheduledChange& change) {
  return change.kind == ScheduledChange::Kind::transfer || change.kind == ScheduledChange::Kind::size;
}

// Whatever is not a VTSessionError is read as a FrameProcessingError; std::get throws if the
// variant holds something else.
std::string errorText(const codecs::VideoEncoderError& error) {
  if (const auto* session = std::get_if<codecs::VTSessionError>(&error)) return session->description();
  return std::get<codecs::FrameProcessingError>(error).message;
}

}  // namespace loop_session

using namespace loop_session;

bool ProgrammeLoopSession::takes(const PublishOptions& options) {
  return options.chroma == core::ChromaSubsampling::yuv420 &&
         (options.loopSeconds > 0 || options.codec == codecs::EncodeCodec::av1);
}

// clock_, endFrame_, schedule_ and format_ are built from options_, and timedSchedule() also reads
// clock_. Members are initialised in the order the class declares them, so that order must keep
// options_ and clock_ ahead of their readers.
ProgrammeLoopSession::ProgrammeLoopSession(PublishOptions options, ProgrammeSessionEvents events)
    : options_(std::move(options)),
      events_(std::move(events)),
      clock_(options_.rate),
      endFrame_(framesOfDuration(options_.durationSeconds, options_.rate)),
      schedule_(timedSchedule()),
      format_(options_) {}

// The thread runs on a raw pointer to this object, so it has to be joined before the members go.
ProgrammeLoopSession::~ProgrammeLoopSession() { stop(); }

// Refused options give code 2, encoder failures code 1. Each early return destroys the half-built
// session and so runs stop(), which is why stop() checks for the parts that may not exist yet.
std::expected<std::unique_ptr<ProgrammeLoopSession>, ProgrammeSessionError> ProgrammeLoopSession::start(
    PublishOptions options, std::shared_ptr<platform::room::Room> room, ProgrammeSessionEvents events) {
  if (const auto problem = validate(options)) return std::unexpected(ProgrammeSessionError{2, *problem});
  if (!takes(options)) return std::unexpected(ProgrammeSessionError{2, "only a loop or an av1 programme, in 4:2:0"});
  std::unique_ptr<ProgrammeLoopSession> session(new ProgrammeLoopSession(std::move(options), std::move(events)));
  const PublishOptions& o = session->options_;
  // Loops are encoded before the room is joined, so a long or failing encode happens while nobody
  // is waiting on the stream. Without a loop, takes() leaves only av1 here, coded live by
  // session_.
  if (o.loopSeconds > 0) {
    if (auto looped = session->encodeLoops(); !looped) return std::unexpected(looped.error());
  } else {
    auto encoder = codecs::VideoEncodeSession::create(o.encodeSettings());
    if (!encoder) return std::unexpected(ProgrammeSessionError{1, encoder.error()});
    session->session_ = std::move(*encoder);
  }
  if (auto joined = session->room_.join(o, std::move(room)); !joined) return std::unexpected(joined.error());
  if (auto opened = session->link_.open(session->room_.linkOptions(o), session->room_.room()); !opened)
    return std::unexpected(opened.error());
  session->sender_ = session->link_.sender();
  // The pictures wait for the sender's room, woken as its send loop lets
  // each frame go (and at a quarter of a frame interval, for the relay leg).
  const auto quarterFrame =
      std::chrono::microseconds(static_cast<std::int64_t>(2.5e5 * o.rate.denominator / double(o.rate.numerator)));
  session->main_.sync(
      [&] { session->sendRoom_ = services::streamer::SendRoom::watching(session->sender_, quarterFrame); });
  // Before the stream starts, so a viewer's first request is told with its
  // stream.
  session->main_.sync([&] { session->requestOrigins_.tap(*session->sender_->transport()); });
  // The sound comes before the stream because describe() reads sound_ and pipeline_ for the audio
  // block. It is opened once the stream has started.
  if (auto sound = session->startSound(); !sound) return std::unexpected(sound.error());
  if (auto streaming = session->startStream(); !streaming) return std::unexpected(streaming.error());
  if (session->sound_) session->sound_->open();
  // Started last, since run() uses the link, the sender, the room watcher and the sound without
  // further set-up.
  session->thread_ = std::thread([raw = session.get()] { raw->run(); });
  return session;
}

// Turns times into frame numbers, keeping the order of the options. run() walks the result with a
// single index, so a change waits for those listed before it. resumeFrame stays 0 except for a
// pause.
std::vector<ProgrammeLoopSession::TimedChange> ProgrammeLoopSession::timedSchedule() const {
  std::vector<TimedChange> timed;
  for (const auto& change : options_.schedule) {
    TimedChange at{change, firstFrameAt(clock_, change.atMicroseconds()), 0};
    if (change.kind == ScheduledChange::Kind::pause) {
      const std::uint64_t until =
          clock_.frameTimeMicroseconds(at.frame) + static_cast<std::uint64_t>(change.pauseSeconds * 1e6);
      // At 25 frames a second, a 0.5 s pause at frame 50 lasts until 2500000 microseconds; frame
      // 62 is at 2480000, so frame 63 resumes. The max makes even a pause of no length skip one
      // frame.
      at.resumeFrame = std::max(at.frame + 1, firstFrameAt(clock_, until));
    }
    timed.push_back(at);
  }
  return timed;
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::encodeLoops() {
  // One stretch per format, each encoded once: its keyframes where a
  // picture must be one (the switch into it, a resume, a restart), in every
  // round, besides the loop's own.
  const auto length =
      static_cast<std::uint64_t>(options_.loopSeconds) * static_cast<std::uint64_t>(options_.rate.framesPerFlash());
  // Each switch builds on the format of the stretch before it, so earlier changes carry over. The
  // first stretch starts at frame 0 with the options as given.
  std::vector<std::pair<std::uint64_t, PublishOptions>> stretches{{0, options_}};
  for (const auto& timed : schedule_) {
    if (switchesFormat(timed.change))
      stretches.emplace_back(timed.frame, withFormatOf(stretches.back().second, timed.change));
  }
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const std::uint64_t from = stretches[i].first;
    const std::uint64_t to = i + 1 < stretches.size() ? stretches[i + 1].first : UINT64_MAX;
    // Keyframes are places in the loop, not programme frames: with a loop of 50 pictures, a
    // stretch from frame 130 needs keyframes at 0 and at 130 % 50 = 30. The set drops duplicates.
    std::set<std::uint64_t> keyframes{0, from % length};
    for (const auto& timed : schedule_) {
      // A pause needs its keyframe where the pictures come back, not where they stop.
      const std::uint64_t frame = timed.change.kind == ScheduledChange::Kind::pause ? timed.resumeFrame : timed.frame;
      if (frame >= from && frame < to) keyframes.insert(frame % length);
    }
    // Each stretch holds the whole loop from picture 0, even if it begins partway through, so
    // run() can find a picture by the frame number alone.
    auto pictures = encodeLoop(stretches[i].second, keyframes);
    if (!pictures) return std::unexpected(pictures.error());
    loops_.push_back(LoopStretch{from, std::move(*pictures)});
  }
  return {};
}

std::expected<std::vector<ProgrammeLoopSession::Picture>, ProgrammeSessionError> ProgrammeLoopSession::encodeLoop(
    const PublishOptions& format, const std::set<std::uint64_t>& keyframes) {
  const auto frames =
      static_cast<std::uint64_t>(options_.loopSeconds) * static_cast<std::uint64_t>(options_.rate.framesPerFlash());
  auto encoded = options_.codec == codecs::EncodeCodec::av1 ? encodeLoopWithSession(format, frames, keyframes)
                                                            : encodeLoopWithStreamerEncoder(format, frames, keyframes);
  if (!encoded) return encoded;
  // run() picks pictures by frame modulo the loop's size, so a missing one would shift all that
  // follow. The check also keeps the keyframe indexes below in range, as each is a remainder of
  // the same length.
  if (encoded->size() != frames)
    return std::unexpected(ProgrammeSessionError{1, "the encoder did not give one picture per frame for the loop"});
  // run() cannot ask for a keyframe in a picture already coded, so one missing at a switch or a
  // resume has to fail here.
  for (const std::uint64_t k : keyframes) {
    if (!(*encoded)[k].isKeyframe)
      return std::unexpected(
          ProgrammeSessionError{1, fmt::format("the encoder did not make the loop's picture {} a keyframe", k)});
  }
  return encoded;
}

std::expected<std::vector<ProgrammeLoopSession::Picture>, ProgrammeSessionError>
ProgrammeLoopSession::encodeLoopWithStreamerEncoder(const PublishOptions& format, std::uint64_t frames,
                                                    const std::set<std::uint64_t>& keyframes) {
  const auto config = *format.encoderConfig();
  ProgrammeVideoSource source(options_.rate, config, ProgrammePacing::fast);
  if (auto started = source.start(); !started)
    return std::unexpected(ProgrammeSessionError{1, started.error().description()});
  // The encoder hands its pictures out on its own thread, in order; each
  // is placed by its time, so a missing one shows.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::optional<Picture>> coded(frames);
  std::uint64_t count = 0;
  std::optional<std::string> failure;
  codecs::VideoEncoder encoder(config, {});
  encoder.setOnAnnexBFrame([&](const codecs::AnnexBBytes& bytes, bool keyframe, platform::MediaTime time) {
    // Turns the time back into a frame number, rounding to the nearest because seconds are
    // floating point: at 30000/1001, 0.1001 s is frame 3.
    const auto frame =
        static_cast<std::uint64_t>(std::llround(time.seconds() * options_.rate.numerator / options_.rate.denominator));
    const std::lock_guard held(lock);
    // Empty output, frames past the loop and repeats are ignored, so `count` equals the number of
    // filled places and can be compared with `frames`.
    if (bytes && frame < frames && !coded[frame]) {
      coded[frame] = Picture{*bytes, keyframe, frame};
      ++count;
    }
    arrived.notify_all();
  });
  encoder.setOnError([&](const codecs::VideoEncoderError& error) {
    const std::lock_guard held(lock);
    // The first error is kept, as later ones are often its consequences.
    if (!failure) failure = errorText(error);
    arrived.notify_all();
  });
  if (auto started = encoder.start(); !started) {
    source.stop();
    return std::unexpected(ProgrammeSessionError{1, started.error().description()});
  }
  const platform::MediaTime interval(options_.rate.denominator, options_.rate.numerator);
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    // The encoder drops what it has no room for: wait for room instead,
    // woken by each picture it hands out (room comes with them), looking
    // again every few milliseconds as its room is not told.
    const auto patience = std::chrono::steady_clock::now() + kEncodePatience;
    while (!encoder.hasRoomForFrame() && std::chrono::steady_clock::now() < patience) {
      std::unique_lock held(lock);
      // Read under the lock, so a picture that arrives just before the wait is either in `seen` or
      // wakes the wait.
      const std::uint64_t seen = count;
      arrived.wait_for(held, kEncoderRoomRecheck, [&] { return count != seen || failure.has_value(); });
    }
    auto captured = source.captureFrame();
    if (!captured) break;
    // Frame 0 is not requested: a new encoder opens with a keyframe, and encodeLoop() checks that
    // it did.
    if (frame > 0 && keyframes.contains(frame)) encoder.requestKeyframe();
    encoder.encode(captured->pixelBuffer, captured->timestamp, interval);
  }
  {
    // Encoding runs behind the calls above, so the last pictures are waited for; an error ends the
    // wait early.
    std::unique_lock held(lock);
    arrived.wait_for(held, kEncodePatience, [&] { return count == frames || failure.has_value(); });
  }
  // Shut down before `coded` is read, and while the locals the callbacks refer to still exist.
  encoder.invalidate();
  source.stop();
  const std::lock_guard held(lock);
  if (failure) return std::unexpected(ProgrammeSessionError{1, *failure});
  std::vector<Picture> pictures;
  for (auto& picture : coded) {
    // Stops at the first gap, so a dropped picture gives a short result, which encodeLoop()
    // reports, rather than a loop with its pictures out of place.
    if (!picture) break;
    pictures.push_back(std::move(*picture));
  }
  return pictures;
}

std::expected<std::vector<ProgrammeLoopSession::Picture>, ProgrammeSessionError>
ProgrammeLoopSession::encodeLoopWithSession(const PublishOptions& format, std::uint64_t frames,
                                            const std::set<std::uint64_t>& keyframes) {
  auto encoder = codecs::VideoEncodeSession::create(format.encodeSettings());
  if (!encoder) return std::unexpected(ProgrammeSessionError{1, encoder.error()});
  std::vector<Picture> pictures;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    auto made = picturesOf(**encoder, format, frame, keyframes.contains(frame));
    if (!made) return std::unexpected(ProgrammeSessionError{1, made.error()});
    for (auto& picture : *made) pictures.push_back(std::move(picture));
  }
  // The encoder may still hold pictures after the last frame went in; without the flush the loop
  // could come out short.
  auto rest = (*encoder)->flush();
  if (!rest) return std::unexpected(ProgrammeSessionError{1, rest.error()});
  for (auto& unit : *rest)
    pictures.push_back(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
  return pictures;
}

// Draws one frame straight into the encoder's planes and returns what the encoder has ready, which
// may be nothing or earlier frames. Each picture therefore takes its number from the unit, not
// from `frame`. Both the av1 loop and the live run use it.
std::expected<std::vector<ProgrammeLoopSession::Picture>, std::string> ProgrammeLoopSession::picturesOf(
    codecs::VideoEncodeSession& session, const PublishOptions& format, std::uint64_t frame, bool keyframe) {
  const bool flash = clock_.isFlash(frame);
  const int width = format.width;
  const int depth = format.bitDepth;
  auto units =
      session.encode(static_cast<std::int64_t>(frame), keyframe, [&](const std::array<codecs::EncodePlane, 3>& planes) {
        std::array<PlaneView, 3> views;
        for (std::size_t p = 0; p < 3; ++p)
          views[p] = PlaneView{planes[p].data, planes[p].stride, planes[p].width, planes[p].height};
        drawPattern(views, width, depth, static_cast<std::uint32_t>(frame), true, flash);
      });
  if (!units) return std::unexpected(units.error());
  std::vector<Picture> pictures;
  for (auto& unit : *units)
    pictures.push_back(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
  return pictures;
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::startSound() {
  const auto pacing = options_.fast ? ProgrammePacing::fast : ProgrammePacing::realTime;
  // The callback lets the sound follow the pictures through picturesReachedUs_. No sound object is
  // not an error: the programme is then silent and described without audio.
  sound_ = ProgrammeSound::create(options_, pacing, endFrame_, [this] { return picturesReachedUs_.load(); });
  if (!sound_) return {};
  // A pause's sound is not sent: the sound resumes with the pictures.
  for (const auto& timed : schedule_) {
    // The range is given in frames, from the pause's first up to the one that resumes.
    if (timed.change.kind == ScheduledChange::Kind::pause) sound_->leaveOut(timed.frame, timed.resumeFrame);
  }
  auto pipeline = sound_->startPipeline([this](const core::EncodedAudio& unit) { sendSound(unit); });
  if (!pipeline)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("the audio failed: {}", pipeline.error())});
  pipeline_ = std::move(*pipeline);
  return {};
}

std::expected<std::pair<transport::StreamMetadata, transport::ColorConfig>, ProgrammeSessionError>
ProgrammeLoopSession::describe(const PublishOptions& format) const {
  // The colour block and video description the streamer's encoder would
  // publish for this programme; AV1 carries the same tags under its own
  // codec.
  PublishOptions tagged = format;
  if (tagged.codec == codecs::EncodeCodec::av1) tagged.codec = codecs::EncodeCodec::hevc;
  const auto config = *tagged.encoderConfig();
  const auto colour = services::streamColorConfig(config, std::nullopt);
  auto video = services::wireVideoConfig(core::StreamMetadata::VideoMetadata::fromEncoderConfig(config), colour);
  if (!video)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot describe the stream: {}", video.error())});
  if (format.codec == codecs::EncodeCodec::av1) video->codec = transport::SMVideoCodec::av1;
  video->allIntra = format.allIntra;
  transport::StreamMetadata description;
  description.streamId = streamId_;
  description.name = format.name;
  description.startTime = std::chrono::time_point_cast<std::chrono::seconds>(startTime_);
  description.video = std::move(*video);
  description.audio = sound_ ? sound_->description(pipeline_.get()) : transport::AudioConfig::none();
  description.timecode = clock_.timecode(0).description();
  return std::pair{std::move(description), colour};
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::startStream() {
  streamId_ = platform::Uuid::generate().uuidString();
  startTime_ = std::chrono::system_clock::now();
  // describe() reads streamId_ and startTime_, so both are set first. The id is kept when the
  // programme restarts.
  auto described = describe(format_);
  if (!described) return std::unexpected(described.error());
  if (auto streaming = link_.startStream(described->first, described->second); !streaming) return streaming;
  // The callback captures this object, so stop() clears it while closing the link.
  main_.sync([this] { sender_->onKeyframeRequested = [this] { keyframeRequested(); }; });
  link_.startSideDataResend();
  return {};
}

// Only leaves notes for run(), which does the encoding. Two flags are needed because they are
// cleared at different moments: keyframeWanted_ when a picture is requested or taken from a loop,
// keyframeToAnnounce_ when a keyframe has really been sent.
void ProgrammeLoopSession::keyframeRequested() {
  ++keyframeRequests_;
  const std::uint64_t frames = framesEncoded_.load();
  // Stored one higher so that 0 can mean no request yet; lastKeyframeRequestFrame() takes the one
  // off again.
  lastRequestFramePlusOne_ = frames + 1;
  keyframeToAnnounce_ = true;
  keyframeWanted_ = true;
  announce(requestOrigins_.line(frames));
}

// Reached from run() and from the sender's callback, so the handler should not count on a single
// calling thread.
void ProgrammeLoopSession::announce(const std::string& line) const {
  if (events_.onEvent) events_.onEvent(line);
}

void ProgrammeLoopSession::run() {
  // Frame times are added to this fixed start rather than to the previous frame, so a late picture
  // does not delay the rest; overdue frames follow without a wait until the clock is caught up.
  // The wait also ends when stop() signals.
  const auto start = std::chrono::steady_clock::now();
  bool through = false;
  std::size_t nextChange = 0;
  std::size_t stretch = 0;
  std::optional<std::uint64_t> resumeFrame;
  for (std::uint64_t frame = 0; !stopping_; ++frame) {
    if (endFrame_ && frame >= *endFrame_) {
      through = true;
      break;
    }
    if (!options_.fast) {
      std::unique_lock held(mutex_);
      changed_.wait_until(held, start + std::chrono::microseconds(clock_.frameTimeMicroseconds(frame)),
                          [this] { return stopping_.load(); });
      if (stopping_) break;
    }
    bool failed = false;
    // Changes due at or before this frame are applied before its picture, so the frame already has
    // the new format. This also runs during a pause, so changes set for that time are not lost.
    for (; nextChange < schedule_.size() && schedule_[nextChange].frame <= frame; ++nextChange) {
      const TimedChange& timed = schedule_[nextChange];
      if (timed.change.kind == ScheduledChange::Kind::pause) resumeFrame = timed.resumeFrame;
      if (auto applied = apply(timed); !applied) {
        announce(fmt::format("the encoder failed at frame {}: {}", frame, applied.error()));
        failed = true;
        break;
      }
    }
    if (failed) break;  // nothing more to send; the run ends when it is stopped
    if (resumeFrame) {
      if (frame < *resumeFrame) {
        // Frames still count during a pause, and the position moves on with them; otherwise the
        // sound would be held back at the frame where the pause began.
        picturesReachedUs_ = clock_.frameTimeMicroseconds(frame + 1);
        continue;
      }
      // Resume where the clock stands, from a keyframe (a loop has one
      // coded here).
      resumeFrame.reset();
      keyframeWanted_ = true;
      announce(fmt::format("resumed at frame {}", frame));
    }
    if (!loops_.empty()) {
      while (stretch + 1 < loops_.size() && loops_[stretch + 1].from <= frame) ++stretch;
      // The loop's pictures are coded once: a keyframe request waits for
      // the loop's next keyframe.
      const auto& pictures = loops_[stretch].pictures;
      // A copy, so that it can be given the programme's frame number: with 50 pictures, frame 130
      // sends picture 30 but carries the time and timecode of 130.
      Picture picture = pictures[frame % pictures.size()];
      picture.frame = frame;
      keyframeWanted_ = false;
      sendPicture(picture);
    } else {
      // exchange takes the request and clears it in one step, so a request that comes during the
      // encode is kept for the next frame.
      auto pictures = picturesOf(*session_, format_, frame, keyframeWanted_.exchange(false));
      if (!pictures) {
        announce(fmt::format("the encoder failed at frame {}: {}", frame, pictures.error()));
        break;
      }
      for (const auto& picture : *pictures) sendPicture(picture);
    }
    // The position is the next picture's time, so sound may start anywhere up to there.
    picturesReachedUs_ = clock_.frameTimeMicroseconds(frame + 1);
  }
  // Pictures still inside the encoder belong to the programme when it reached its end; after a
  // stop or a failure they are dropped.
  if (through && session_) {
    if (auto rest = session_->flush()) {
      for (auto& unit : *rest)
        sendPicture(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
    }
  }
  // Set under the mutex that waitUntilSent() waits with, so the wake-up cannot be missed. After an
  // encoder failure through_ stays false.
  const std::lock_guard held(mutex_);
  through_ = through;
  changed_.notify_all();
}

std::expected<void, std::string> ProgrammeLoopSession::apply(const TimedChange& timed) {
  using Kind = ScheduledChange::Kind;
  const ScheduledChange& change = timed.change;
  switch (change.kind) {
    case Kind::transfer:
    case Kind::size: {
      // Loops need no more than this and the new description, since their stretches are already
      // coded in each format; session_ is then null.
      format_ = withFormatOf(format_, change);
      if (session_) {
        // The old session's last pictures go out first; the new one opens
        // with a keyframe in the new format, after the description that
        // names it.
        if (auto rest = session_->flush()) {
          for (auto& unit : *rest)
            sendPicture(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
        }
        auto encoder = codecs::VideoEncodeSession::create(format_.encodeSettings());
        if (!encoder) return std::unexpected(encoder.error());
        session_ = std::move(*encoder);
      }
      // Published before run() sends the frame's picture, so the receiver is told the new format
      // ahead of the first picture in it.
      auto described = describe(format_);
      if (!described) return std::unexpected(described.error().message);
      link_.publish(described->first, described->second);
      announce(change.kind == Kind::transfer
                   ? fmt::format("switched to {} at frame {}", programmeTransferName(format_.transfer), timed.frame)
                   : fmt::format("switched to {}x{} at frame {}", format_.width, format_.height, timed.frame));
      return {};
    }
    // Nothing is held back here; run() skips the pictures through resumeFrame.
    case Kind::pause: announce(fmt::format("paused at frame {} for {} s", timed.frame, change.pauseSeconds)); return {};
    case Kind::restart: {
      // The description carries the start time to the second: a restart
      // within the same second would not be seen as one.
      const auto nextSecond = std::chrono::time_point_cast<std::chrono::seconds>(startTime_) + 1s;
      // If the programme started at 5.8 s past the minute and restarts at 5.9, the start time
      // becomes 6.0; a restart at 9.3 keeps 9.3.
      startTime_ = std::max(std::chrono::system_clock::now(), std::chrono::system_clock::time_point(nextSecond));
      // Acts on a live session; a loop already has a keyframe coded at this place by
      // encodeLoops().
      keyframeWanted_ = true;
      auto described = describe(format_);
      if (!described) return std::unexpected(described.error().message);
      link_.publish(described->first, described->second);
      announce(fmt::format("restarted at frame {} with the same stream id", timed.frame));
      return {};
    }
  }
  return {};
}

void ProgrammeLoopSession::sendSound(const core::EncodedAudio& unit) {
  if (!unit.audioData || unit.audioData->empty()) return;
  // Three things may be absent: the optional, the buffer it holds and the bytes inside. The
  // extension is passed on just when all are there. The span looks into `unit`, which outlives the
  // call.
  std::optional<std::span<const std::uint8_t>> extension;
  if (unit.opusExtensionData && *unit.opusExtensionData && !(*unit.opusExtensionData)->empty())
    extension = std::span<const std::uint8_t>(**unit.opusExtensionData);
  // The extension stream's packet is left out on a congested leg: wait
  // for room as a picture does.
  waitForSender();
  sender_->sendAudioDirect(*unit.audioData, unitMicroseconds(unit), extension);
}

// Returns once there is room, the patience has run out or the session is stopping. The result is
// ignored on purpose: the caller sends in each case. Pictures and sound both pass through here.
void ProgrammeLoopSession::waitForSender() {
  // A programme's pictures are all to be seen: rather than have the relay
  // leg refuse one (and the stream wait for the next keyframe), wait until
  // it has room for a picture's chunks.
  (void)sendRoom_->waitForRoom(std::chrono::steady_clock::now() + kSenderPatience, stopping_);
}

void ProgrammeLoopSession::sendPicture(const Picture& picture) {
  // Counts pictures handed over, sent or not; framesSent_ below counts those the sender took.
  // keyframeRequested() reports this number.
  ++framesEncoded_;
  waitForSender();
  link_.sendTimecode(clock_.timecode(picture.frame));
  const std::uint64_t us = clock_.frameTimeMicroseconds(picture.frame);
  core::EncodedFrameData frame;
  frame.data = picture.data;
  frame.isKeyframe = picture.isKeyframe;
  frame.timestampUs = us;
  // Half a microsecond past the frame's time: the sender keeps whole
  // microseconds, rounding down, so the frame keeps its own microsecond
  // whatever the rounding of the division.
  frame.presentationTime = platform::MediaTime(static_cast<std::int64_t>(2 * us + 1), 2'000'000);
  // Whether the sender took the picture is read from its counter, before and after. The join in
  // between waits for the send to finish on main_, which settles the counter and keeps the
  // pictures in order.
  const std::uint64_t before = sender_->videoFramesSent();
  auto send = sender_->send(std::move(frame));
  auto sending = platform::spawn(main_, std::move(send));
  sending.join();
  if (sender_->videoFramesSent() == before) return;
  ++framesSent_;
  if (!picture.isKeyframe) return;
  ++keyframesSent_;
  if (keyframeToAnnounce_.exchange(false)) announce(fmt::format("keyframe sent at frame {}", picture.frame));
}

bool ProgrammeLoopSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  // One deadline covers both waits, the pictures' and the sound's, so the call does not last twice
  // the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock held(mutex_);
    changed_.wait_until(held, until, [this] { return through_ || stopping_.load(); });
    // A run that was stopped or ended on an encoder failure did not get through, and the call
    // reports false; after a failure it first waits out the limit.
    if (!through_) return false;
  }
  // The sound comes from its own thread and may trail the last picture.
  while (sound_ && !sound_->ended()) {
    if (stopping_ || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<std::uint64_t> ProgrammeLoopSession::lastKeyframeRequestFrame() const {
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

std::uint64_t ProgrammeLoopSession::audioPacketsSent() const { return sender_ ? sender_->audioPacketsSent() : 0; }

std::uint64_t ProgrammeLoopSession::bytesSent() const { return sender_ ? sender_->bytesSent() : 0; }

// Returns a copy made under the state's lock, so the caller can read it while run() publishes a
// new description. Before the link is open there is none.
std::optional<transport::StreamMetadata> ProgrammeLoopSession::description() const {
  if (!sender_) return std::nullopt;
  auto& state = sender_->state();
  const std::lock_guard lock(state.lock);
  return state.metadata;
}

void ProgrammeLoopSession::stop() {
  {
    const std::lock_guard held(mutex_);
    // Set under the mutex so that run() and waitUntilSent() cannot check the flag and then sleep
    // through the signal.
    stopping_ = true;
    changed_.notify_all();
  }
  // The thread may be waiting in waitForSender(), which changed_ does not wake; without this the
  // join could take until the patience runs out.
  if (sendRoom_) sendRoom_->wake();
  // A second call, such as the destructor's after an explicit stop(), repeats just the signals
  // above.
  if (stopped_) return;
  stopped_ = true;
  // The pictures' thread ends first, then the sound, because both send through the link that is
  // drained and closed below.
  if (thread_.joinable()) thread_.join();
  if (pipeline_) {
    pipeline_->stop();
    (void)pipeline_->waitUntilIdle(2s);
  }
  // Let what the transport still holds reach the relay before leaving.
  link_.drain(2s);
  // The keyframe callback is removed as part of closing, so the sender cannot call into this
  // object once it is gone. The room is left last, after the link that was opened on it.
  link_.close([this] {
    if (sender_) sender_->onKeyframeRequested = nullptr;
  });
  room_.leave();
}

}  // namespace qel::publish
