#include "programme_loop_session.hpp"

#include <cmath>

#include <fmt/format.h>

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/video_encode_session.hpp"
#include "frame_pattern.hpp"
#include "platform/data/uuid.hpp"
#include "programme_audio_encoder.hpp"
#include "programme_send_room.hpp"
#include "programme_video_source.hpp"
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

std::optional<std::uint64_t> framesOfDuration(const std::optional<double>& seconds, const ProgrammeRate& rate) {
  if (!seconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::ceil(*seconds * rate.numerator / rate.denominator - 1e-9));
}

std::string describe(const codecs::VideoEncoderError& error) {
  if (const auto* session = std::get_if<codecs::VTSessionError>(&error)) return session->description();
  return std::get<codecs::FrameProcessingError>(error).message;
}

}  // namespace loop_session

using namespace loop_session;

bool ProgrammeLoopSession::takes(const PublishOptions& options) {
  return options.chroma == core::ChromaSubsampling::yuv420 && options.schedule.empty() &&
         (options.loopSeconds > 0 || options.codec == codecs::EncodeCodec::av1);
}

ProgrammeLoopSession::ProgrammeLoopSession(PublishOptions options, ProgrammeSessionEvents events)
    : options_(std::move(options)),
      events_(std::move(events)),
      clock_(options_.rate),
      endFrame_(framesOfDuration(options_.durationSeconds, options_.rate)) {}

ProgrammeLoopSession::~ProgrammeLoopSession() { stop(); }

std::expected<std::unique_ptr<ProgrammeLoopSession>, ProgrammeSessionError> ProgrammeLoopSession::start(
    PublishOptions options, std::shared_ptr<platform::room::Room> room, ProgrammeSessionEvents events) {
  if (const auto problem = validate(options)) return std::unexpected(ProgrammeSessionError{2, *problem});
  if (!takes(options))
    return std::unexpected(ProgrammeSessionError{2, "only a loop or an av1 programme, in 4:2:0 without a schedule"});
  std::unique_ptr<ProgrammeLoopSession> session(new ProgrammeLoopSession(std::move(options), std::move(events)));
  const PublishOptions& o = session->options_;
  if (o.audio) {
    auto audio = ProgrammeAudioEncoder::create(o, session->clock_);
    if (!audio) return std::unexpected(ProgrammeSessionError{1, audio.error()});
    session->audio_ = std::move(*audio);
  }
  if (o.loopSeconds > 0) {
    if (auto looped = session->encodeLoop(); !looped) return std::unexpected(looped.error());
  } else {
    auto encoder = codecs::VideoEncodeSession::create(o.encodeSettings());
    if (!encoder) return std::unexpected(ProgrammeSessionError{1, encoder.error()});
    session->session_ = std::move(*encoder);
  }
  if (auto opened = session->link_.open(o, std::move(room)); !opened) return std::unexpected(opened.error());
  session->sender_ = session->link_.sender();
  if (auto streaming = session->startStream(); !streaming) return std::unexpected(streaming.error());
  session->thread_ = std::thread([raw = session.get()] { raw->run(); });
  return session;
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::encodeLoop() {
  const auto frames =
      static_cast<std::uint64_t>(options_.loopSeconds) * static_cast<std::uint64_t>(options_.rate.framesPerFlash());
  loop_.reserve(frames);
  auto encoded = options_.codec == codecs::EncodeCodec::av1 ? encodeLoopWithSession(frames)
                                                            : encodeLoopWithStreamerEncoder(frames);
  if (!encoded) return encoded;
  if (loop_.size() != frames || !loop_.front().isKeyframe)
    return std::unexpected(ProgrammeSessionError{1, "the encoder did not give one picture per frame for the loop"});
  return {};
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::encodeLoopWithStreamerEncoder(std::uint64_t frames) {
  const auto config = *options_.encoderConfig();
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
    const auto frame =
        static_cast<std::uint64_t>(std::llround(time.seconds() * options_.rate.numerator / options_.rate.denominator));
    const std::lock_guard held(lock);
    if (bytes && frame < frames && !coded[frame]) {
      coded[frame] = Picture{*bytes, keyframe, frame};
      ++count;
    }
    arrived.notify_all();
  });
  encoder.setOnError([&](const codecs::VideoEncoderError& error) {
    const std::lock_guard held(lock);
    if (!failure) failure = describe(error);
    arrived.notify_all();
  });
  if (auto started = encoder.start(); !started) {
    source.stop();
    return std::unexpected(ProgrammeSessionError{1, started.error().description()});
  }
  const platform::MediaTime interval(options_.rate.denominator, options_.rate.numerator);
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    // The encoder drops what it has no room for: wait for room instead.
    const auto patience = std::chrono::steady_clock::now() + kEncodePatience;
    while (!encoder.hasRoomForFrame() && std::chrono::steady_clock::now() < patience) std::this_thread::sleep_for(1ms);
    auto captured = source.captureFrame();
    if (!captured) break;
    encoder.encode(captured->pixelBuffer, captured->timestamp, interval);
  }
  {
    std::unique_lock held(lock);
    arrived.wait_for(held, kEncodePatience, [&] { return count == frames || failure.has_value(); });
  }
  encoder.invalidate();
  source.stop();
  const std::lock_guard held(lock);
  if (failure) return std::unexpected(ProgrammeSessionError{1, *failure});
  for (auto& picture : coded) {
    if (!picture) break;
    loop_.push_back(std::move(*picture));
  }
  return {};
}

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::encodeLoopWithSession(std::uint64_t frames) {
  auto encoder = codecs::VideoEncodeSession::create(options_.encodeSettings());
  if (!encoder) return std::unexpected(ProgrammeSessionError{1, encoder.error()});
  session_ = std::move(*encoder);
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    auto pictures = picturesOf(frame);
    if (!pictures) return std::unexpected(ProgrammeSessionError{1, pictures.error()});
    for (auto& picture : *pictures) loop_.push_back(std::move(picture));
  }
  auto rest = session_->flush();
  session_.reset();
  if (!rest) return std::unexpected(ProgrammeSessionError{1, rest.error()});
  for (auto& unit : *rest)
    loop_.push_back(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
  return {};
}

std::expected<std::vector<ProgrammeLoopSession::Picture>, std::string> ProgrammeLoopSession::picturesOf(
    std::uint64_t frame) {
  const bool flash = clock_.isFlash(frame);
  const int width = options_.width;
  const int depth = options_.bitDepth;
  auto units =
      session_->encode(static_cast<std::int64_t>(frame), keyframeWanted_.exchange(false),
                       [&](const std::array<codecs::EncodePlane, 3>& planes) {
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

std::expected<void, ProgrammeSessionError> ProgrammeLoopSession::startStream() {
  // The colour block and video description the streamer's encoder would
  // publish for this programme; AV1 carries the same tags under its own
  // codec.
  PublishOptions tagged = options_;
  if (tagged.codec == codecs::EncodeCodec::av1) tagged.codec = codecs::EncodeCodec::hevc;
  const auto config = *tagged.encoderConfig();
  const auto colour = services::streamColorConfig(config, std::nullopt);
  auto video = services::wireVideoConfig(core::StreamMetadata::VideoMetadata::fromEncoderConfig(config), colour);
  if (!video)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot describe the stream: {}", video.error())});
  if (options_.codec == codecs::EncodeCodec::av1) video->codec = transport::SMVideoCodec::av1;
  video->allIntra = options_.allIntra;
  transport::StreamMetadata description;
  description.streamId = platform::Uuid::generate().uuidString();
  description.name = options_.name;
  description.startTime = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  description.video = std::move(*video);
  description.audio = audio_ ? audio_->description() : transport::AudioConfig::none();
  description.timecode = clock_.timecode(0).description();
  if (auto streaming = link_.startStream(description, colour); !streaming) return streaming;
  main_.sync([this] { sender_->onKeyframeRequested = [this] { keyframeRequested(); }; });
  link_.startSideDataResend();
  return {};
}

void ProgrammeLoopSession::keyframeRequested() {
  ++keyframeRequests_;
  const std::uint64_t frames = framesEncoded_.load();
  lastRequestFramePlusOne_ = frames + 1;
  keyframeToAnnounce_ = true;
  keyframeWanted_ = true;
  if (events_.onEvent) events_.onEvent(fmt::format("keyframe request from a viewer after {} frames", frames));
}

void ProgrammeLoopSession::run() {
  const auto start = std::chrono::steady_clock::now();
  bool through = false;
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
    sendSoundUpTo(frame);
    if (!loop_.empty()) {
      // The loop's pictures are coded once: a keyframe request waits for
      // the loop's next keyframe.
      Picture picture = loop_[frame % loop_.size()];
      picture.frame = frame;
      keyframeWanted_ = false;
      sendPicture(picture);
      continue;
    }
    auto pictures = picturesOf(frame);
    if (!pictures) {
      // Nothing more to send; the run ends when it is stopped.
      if (events_.onEvent) events_.onEvent(fmt::format("the encoder failed at frame {}: {}", frame, pictures.error()));
      break;
    }
    for (const auto& picture : *pictures) sendPicture(picture);
  }
  if (through && session_) {
    if (auto rest = session_->flush()) {
      for (auto& unit : *rest)
        sendPicture(Picture{std::move(unit.data), unit.isKeyframe, static_cast<std::uint64_t>(unit.frameNumber)});
    }
  }
  const std::lock_guard held(mutex_);
  through_ = through;
  changed_.notify_all();
}

void ProgrammeLoopSession::sendSoundUpTo(std::uint64_t frame) {
  if (!audio_) return;
  audio_->encodeUpTo(clock_.frameAudioSample(frame, audio_->sampleRate()), [this](const ProgrammeAudioPacket& packet) {
    std::optional<std::span<const std::uint8_t>> extension;
    if (!packet.extension.empty()) extension = packet.extension;
    // The extension stream's packet is left out on a congested leg: wait
    // for room as a picture does.
    waitForSender();
    sender_->sendAudioDirect(packet.payload, packet.timestampUs, extension);
  });
}

void ProgrammeLoopSession::waitForSender() {
  // A programme's pictures are all to be seen: rather than have the relay
  // leg refuse one (and the stream wait for the next keyframe), wait until
  // it has room for a picture's chunks.
  waitForRoomForPicture(*sender_, stopping_, kSenderPatience);
}

void ProgrammeLoopSession::sendPicture(const Picture& picture) {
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
  const std::uint64_t before = sender_->videoFramesSent();
  auto send = sender_->send(std::move(frame));
  auto sending = platform::spawn(main_, std::move(send));
  sending.join();
  if (sender_->videoFramesSent() == before) return;
  ++framesSent_;
  if (!picture.isKeyframe) return;
  ++keyframesSent_;
  if (keyframeToAnnounce_.exchange(false) && events_.onEvent)
    events_.onEvent(fmt::format("keyframe sent at frame {}", picture.frame));
}

bool ProgrammeLoopSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  std::unique_lock held(mutex_);
  changed_.wait_for(held, limit, [this] { return through_ || stopping_.load(); });
  return through_;
}

std::optional<std::uint64_t> ProgrammeLoopSession::lastKeyframeRequestFrame() const {
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

std::uint64_t ProgrammeLoopSession::audioPacketsSent() const { return sender_ ? sender_->audioPacketsSent() : 0; }

std::uint64_t ProgrammeLoopSession::bytesSent() const { return sender_ ? sender_->bytesSent() : 0; }

std::optional<transport::StreamMetadata> ProgrammeLoopSession::description() const {
  if (!sender_) return std::nullopt;
  auto& state = sender_->state();
  const std::lock_guard lock(state.lock);
  return state.metadata;
}

void ProgrammeLoopSession::stop() {
  {
    const std::lock_guard held(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) thread_.join();
  // Let what the transport still holds reach the relay before leaving.
  link_.drain(2s);
  link_.close([this] {
    if (sender_) sender_->onKeyframeRequested = nullptr;
  });
}

}  // namespace qel::publish
